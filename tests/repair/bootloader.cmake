# tests of bootloader
# The whole-stage runs in a private mount namespace need root and skip
# themselves otherwise; the rest runs anywhere.
loadmend_test(test_bootloader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_bootloader.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 120)
# Real grub-install onto loop-attached images; skips itself without root,
# loop devices or the GRUB packages.
loadmend_test(test_bootloader_system SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_bootloader_system.cpp
  LIBS loadmend_repair LABELS "root;system" TIMEOUT 300)
# The parsers of the firmware's and the ESP's boot entries.
loadmend_test(test_efi_entries SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_efi_entries.cpp
  LIBS loadmend_repair LABELS "unit")
# Stage 7 for UEFI with stand-ins, in a private mount namespace: needs root.
loadmend_test(test_efi_install SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_efi_install.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 120)
# Which firmware entry is tried, the BootOrder plan as a table, and its run
# against a stand-in efibootmgr in a private mount namespace (needs root).
loadmend_test(test_boot_order SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_boot_order.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 120)
# The GRUB id read from the target: safe names, GRUB_DISTRIBUTOR, images.
loadmend_test(test_grub_id SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_grub_id.cpp
  LIBS loadmend_repair LABELS "unit")
