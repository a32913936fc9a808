// Both halves of the log in one header, for files that add lines on the UI
// thread and post from others.
#pragma once

#include "app/log_view.h"
#include "log/post.h"
