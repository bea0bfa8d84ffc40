// The state file of a stand-in device: a key=value file beside the device
// files. A device is emulated when its descriptor is a regular file and the
// stand-in's state file lies beside its path. Shared by the flash and BIOS
// stand-ins. Internal.
#ifndef PLATFORM_STATE_FILE_HPP
#define PLATFORM_STATE_FILE_HPP

#include <cstdint>
#include <map>
#include <string>

namespace platform {

class StateFile {
  public:
    // The state file szStateName in the folder of the device path szDev.
    StateFile(const char *szDev, const char *szStateName);

    // Whether fd (opened from the device path) is emulated: a regular file
    // with a regular state file beside it.
    bool Emulates(int fd) const;

    const std::string &Path() const { return path_; }
    const std::string &Dir() const { return dir_; }
    // Base name of the device path, e.g. "mtd1".
    const std::string &Device() const { return device_; }
    // A name given in the state file: an absolute path as it is, else
    // relative to the state file's folder.
    std::string Beside(const std::string &name) const;

    // A key's value (any length), read from the file now; false when the key
    // has no value.
    bool Get(const std::string &key, std::string &value) const;
    // A number in decimal or with a 0x prefix; false when absent or malformed.
    bool GetNumber(const std::string &key, std::uint64_t &out) const;
    bool SetNumber(const std::string &key, std::uint64_t value) const;

  private:
    bool named_ = false; // a device path was given
    std::string dir_, path_, device_;
};

// A number in decimal or with a 0x prefix, without sign; false when it is
// not one.
bool ParseNumber(const std::string &text, std::uint64_t &out);
// True when text lists k among its comma-separated numbers.
bool ListsNumber(const std::string &text, unsigned long long k);

// Counts operations by name from the start of the process (or the last
// Reset): how a stand-in finds the K-th operation that a key asks to fail.
class Counters {
  public:
    // Counts one more operation of that name; its number, from 1.
    unsigned long long Next(const std::string &name) { return ++counts_[name]; }
    void Reset() { counts_.clear(); }

  private:
    std::map<std::string, unsigned long long> counts_;
};

// Sets errno and answers -1, as a failing system call does.
int Fail(int e);

} // namespace platform

#endif
