#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelposmgr::files {

// A directory of entries, one file each, kept in the order they were put: what must survive a
// restart until someone takes it. Each entry is written with the safe save, so a power cut
// leaves an entry whole or absent. Bounded by a count and a total size: putting beyond either
// drops the oldest entries, which Put returns so that the caller can say what was lost.
class Spool {
  public:
    struct Entry {
        std::string name;  // the file's name in the directory, ordered as the entries were put
        std::string data;
    };

    Spool(std::string dir, size_t max_entries, size_t max_bytes);

    // Stores data as the newest entry; on success, the entries dropped to stay in bounds.
    Expected<std::vector<Entry>> Put(std::string_view data);
    // The entries, oldest first. Files that are not entries (a temporary a crash left) are
    // skipped, and an entry that cannot be read is dropped with the reason in *dropped.
    std::vector<Entry> List(std::vector<std::string>* dropped = nullptr);
    // Rewrites an entry in place (same name, same position).
    Error Replace(const std::string& name, std::string_view data);
    Error Remove(const std::string& name);

    const std::string& dir() const { return dir_; }

  private:
    std::vector<Entry> ListLocked(std::vector<std::string>* dropped);

    const std::string dir_;
    const size_t max_entries_;
    const size_t max_bytes_;
    std::mutex mutex_;
    uint64_t next_ = 0;  // the sequence number of the next entry; 0 until the directory is read
};

}  // namespace kelposmgr::files
