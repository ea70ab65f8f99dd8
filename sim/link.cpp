/*
 * Builds a symbolic link under a temporary name and renames it onto the wanted path, and later
 * removes it only if it still holds the same target.
 */
#include "sim/link.h"

#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace tilt::sim {

namespace fs = std::filesystem;

LinkResult makeLink(const std::string &path, const std::string &target)
{
    std::error_code ec;
    const fs::path link(path);
    // Looks at the name itself, so a link whose target is gone still counts as a link.
    const fs::file_status st = fs::symlink_status(link, ec);
    if (fs::exists(st) && !fs::is_symlink(st)) {
        const char *what = fs::is_directory(st) ? "a directory" : fs::is_regular_file(st) ? "a regular file" : "not a symbolic link";
        return {2, "--link: " + path + " is " + what + "; refusing to replace it"};
    }
    if (link.has_parent_path()) {
        fs::create_directories(link.parent_path(), ec);
        if (ec)
            return {1, "--link: cannot make the folder " + link.parent_path().string() + ": " + ec.message()};
    }
    const fs::path temp = link.string() + ".tmp" + std::to_string(::getpid());
    // A leftover under this name would make create_symlink fail.
    fs::remove(temp, ec);
    fs::create_symlink(target, temp, ec);
    if (!ec)
        fs::rename(temp, link, ec);
    if (ec) {
        // A second code keeps the cleanup from overwriting the cause reported from ec.
        std::error_code ignored;
        fs::remove(temp, ignored);
        return {1, "--link: cannot link " + path + " to " + target + ": " + ec.message()};
    }
    return {};
}

void removeLinkTo(const std::string &path, const std::string &target)
{
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec)) && fs::read_symlink(path, ec) == fs::path(target) && !ec)
        fs::remove(path, ec);
}

} // namespace tilt::sim
