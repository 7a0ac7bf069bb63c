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
// multipart body; a broken connection throws ConnectionBroken.
bool ReadMultipart(BodySource& source, std::string_view boundary, const std::filesystem::path& tmpDir,
                   Form& form, size_t memoryBudget = kMultipartMemory);

}  // namespace http
