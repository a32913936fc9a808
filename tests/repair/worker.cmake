# Both need root for their private mount namespace and skip themselves
# without it; the system test also needs loop devices and ext4, and for the
# target's own layouts btrfs-progs, blkid, sfdisk, and dosfstools, mtools and
# fusefat for a FAT /boot.
loadmend_test(test_worker SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_worker.cpp
  LIBS loadmend_repair LABELS "unit;threads;root" TIMEOUT 120)
loadmend_test(test_worker_system SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_worker_system.cpp
  LIBS loadmend_repair LABELS "root;system" TIMEOUT 300)
