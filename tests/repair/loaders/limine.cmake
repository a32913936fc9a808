# tests of the Limine loader
# The config and its paths are read from text.
loadmend_test(test_limine_config SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/loaders/test_limine_config.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 60)
# Detection, paths, copies and checks on small trees at the mount root in a
# private mount namespace (root); the entry tool and bios-install run in a
# target made of the live /usr under an overlay; a real FAT through fusefat
# and a unified kernel image made by objcopy skip themselves when missing.
loadmend_test(test_limine SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/loaders/test_limine.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 180)
