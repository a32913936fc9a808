# tests of initramfs
