# tests of bootloader
