// The mark of a backup whose files are copied one after the other: each file
// is summed in the background, while it is copied when the caller says when
// its copy begins, else as soon as it is complete, so that once the last copy
// ends the mark costs little more than its syncs.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <utility>
#include <vector>

#include "common/crc32.hpp"
#include "qlibc/cxx.hpp"

namespace updt {

class BackupMarker {
  public:
    // dir is the path the mark's pointer names and the logs show; with
    // dirFd, the directory as the caller checked and holds it, through which
    // every copy is summed and the mark is written.
    explicit BackupMarker(std::string dir, int dirFd = AT_FDCWD)
        : dir_(std::move(dir)), dirFd_(dirFd) {}
    BackupMarker(const BackupMarker &) = delete;
    BackupMarker &operator=(const BackupMarker &) = delete;
    // Waits for the files still being summed.
    ~BackupMarker();

    // The copy of name into the directory begins (the file is there, empty,
    // and one writer fills it from its start to its end): its sum follows the
    // copy until Saved(name).
    void Copying(const std::string &name);
    // The copy of name in the directory is complete (nothing writes it any
    // more): starts summing it, or lets the sum that follows it finish.
    void Saved(const std::string &name);
    // Syncs every saved file in the order given and writes the mark that
    // records their sizes and checksums, in place of any earlier mark. false
    // (logged) when a file cannot be read or synced, is no longer the file
    // that was summed (removed, replaced or written since), or the mark
    // cannot be written.
    bool Mark();

    // What the background learnt of one file.
    struct Sum {
        qlibc::unique_fd fd;
        struct stat before = {}; // as it was when its sum began
        bool ok = false;
        int err = 0;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
    };

  private:
    std::string dir_;
    int dirFd_;
    std::vector<std::pair<std::string, std::future<Sum>>> pending_;
    // The copies whose sums follow them, until they are complete.
    std::vector<std::pair<std::string, std::shared_ptr<WriteEnd>>> copying_;
};

// UPDTAddToBackupMark, UPDTBackupMarkLists and UPDTRemoveFromBackupMark of
// backup_mark.h for a directory the caller checked and holds open: every
// file of it, the mark included, is read and written through dirFd, so that
// whatever is put under its path afterwards receives nothing and is never
// taken for it. szDir, its path, is what the pointer names and the logs show.
// pRemoved, when given, receives the mark's lines of the names taken off (as
// KeepMark keeps them), also when the removal fails.
int AddToBackupMarkAt(int dirFd, const char *szDir, const char *szNames);
int BackupMarkListsAt(int dirFd, const char *szDir, const char *szName);
int RemoveFromBackupMarkAt(int dirFd, const char *szDir, const char *szNames,
                           std::string *pRemoved = nullptr);
// UPDTBackupMarked, UPDTClearBackupMark, UPDTCheckBackupMark and
// UPDTCheckBackupFile of backup_mark.h the same way. CheckBackupFileAt
// reads the saved file through fileFd when it is not -1: the file as the
// caller opened it (through dirFd) and keeps open until it is used, so that
// what was proven is what is used.
int BackupMarkedAt(int dirFd);
int ClearBackupMarkAt(int dirFd, const char *szDir);
int CheckBackupMarkAt(int dirFd, const char *szDir);
int CheckBackupFileAt(int dirFd, const char *szDir, const char *szName, int fileFd = -1);

// The records of szDir's mark as they are now (empty without a mark), kept
// so that a release can be undone; false (logged) when there is a mark that
// cannot be read or understood.
bool KeepMark(const char *szDir, std::string &kept);
// Writes a mark kept by KeepMark back as it was (its pointer line first,
// as a mark is always written), or takes it away when none was kept. false
// (logged) when it cannot be written.
bool PutBackMark(const char *szDir, const std::string &kept);

} // namespace updt
