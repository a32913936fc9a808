#include "loadmend.h"

AppState app;
