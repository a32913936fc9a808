# tests of worker
# Both need root for their private mount namespace and skip themselves
# without it; the system test also needs loop devices and ext4, and for the
# target's own layouts btrfs-progs, blkid, sfdisk, and dosfstools, mtools and
# fusefat for a FAT /boot.
loadmend_test(test_worker SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_worker.cpp
  LIBS loadmend_repair LABELS "unit;threads;root" TIMEOUT 120)
loadmend_test(test_worker_system SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_worker_system.cpp
  LIBS loadmend_repair LABELS "root;system" TIMEOUT 300)
# Hostile and damaged targets on loop devices, repaired by the real worker
# in a private mount namespace; needs root, loop devices, ext4 and busybox.
loadmend_test(test_hostile_target SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_hostile_target.cpp
  LIBS loadmend_repair LABELS "root;system" TIMEOUT 300)
loadmend_test(test_target_path SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_target_path.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 60)
# What is mounted from the target's fstab and which btrfs subvolume is the
# system: pure functions on text.
loadmend_test(test_layout SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_layout.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 60)
