# tests of log
