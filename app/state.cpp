/*
 * Holds the single AppState that the UI code works on.
 */
#include "app/state.h"

AppState app;
