/*
 * Changes the umask of the whole process, so it has to run before any code that creates files the
 * service should keep private.
 */
#include "config/file_modes.hpp"

#include <sys/stat.h>
#include <system_error>

namespace config {

void MakeDataFolderPrivate(const Paths& paths) {
    ::umask(077);
    std::error_code ec;
    std::filesystem::create_directories(paths.data, ec);
    std::filesystem::permissions(paths.data, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
}

}  // namespace config
