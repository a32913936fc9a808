# tests of window
