// Disks: which partitions of the image's disk are mounted, and whether a folder lies on it.
// disks_posix.cpp and disks_win.cpp.
#pragma once

// Numbers of the partitions of the disk that the block device at image_path is, that are
// mounted (Linux: the partitions' device numbers in /proc/self/mountinfo), ascending, into
// numbers (at most max); 0 stands for the device itself, mounted whole. Returns how many; 0 for
// anything but a block device, when the system can't tell, and on Windows.
int mounted_partitions(const char* image_path, int* numbers, int max);

// True when the folder of path lies on a file system of the disk or volume that image_path
// ("-": the standard input) names, or of one of its partitions. False when the image is no disk.
bool path_on_image_disk(const char* path, const char* image_path);
