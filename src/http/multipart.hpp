// Streaming reader of multipart/form-data bodies: fields are kept in memory, file parts stay in memory up to a
// budget and spill to temporary files beyond it, so a large upload never sits in memory whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace http {

inline constexpr size_t kMultipartMemory = 32 * 1024 * 1024;

// The boundary parameter of a multipart/form-data content type, or empty when it is not one.
std::string MultipartBoundary(std::string_view contentType);

// Reads the whole body into `form`. Answers false (and leaves `form` empty) when the body is not a well-formed
// multipart body; a broken connection throws ConnectionBroken. With `filesToDisk` (a body already known to be
// larger than the budget) file parts go to temporary files from their first byte instead of filling memory
// first.
bool ReadMultipart(BodySource& source, std::string_view boundary, const std::filesystem::path& tmpDir,
                   Form& form, size_t memoryBudget = kMultipartMemory, bool filesToDisk = false);

}  // namespace http
