// Loading a firmware file into the image buffer, as Start does it.
#pragma once

#include "platform/windows.h"

// What Start shows for a file it cannot use.
inline constexpr char kChooseFileText[] = "请先选择文件!";
inline constexpr char kOpenFileFailedText[] = "打开文件失败";
inline constexpr char kFileTooLargeText[] = "文件太大!";

enum class ImageLoadResult {
    kLoaded,
    kCannotOpen,  // cannot be opened, is no regular file, its size is unknown, or a short read
    kTooLarge,    // above IMAGE_BUFFER_SIZE; the buffer is untouched
};

// Reads the whole file into g_image from offset 0, clears the rest of the buffer (so that the last
// block of a run never carries bytes of an earlier, longer file) and sets g_imageLength. On any
// failure g_image and g_imageLength are left as they were.
ImageLoadResult LoadImageFile(LPCSTR path, DWORD* length = nullptr);
