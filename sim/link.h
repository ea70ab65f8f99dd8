#pragma once

#include <string>

namespace tilt::sim {

struct LinkResult {
    int exitCode = 0;      // 0 made; 2 refused (a file or folder is in the way); 1 failed
    std::string message;   // one line when not made
};

// Makes `path` a symbolic link to `target`, with its parent folders. An existing link at `path`
// is replaced in one step (a reader never finds the name missing); anything else is left alone.
LinkResult makeLink(const std::string &path, const std::string &target);

// Removes `path` only while it is still a link to `target`: another run may have taken it over.
void removeLinkTo(const std::string &path, const std::string &target);

} // namespace tilt::sim
