// A simulated RedBoot flash in a temporary directory: one file per MTD
// device, the stand-in's state file "mtd.sim" and a flash image directory in
// the "FIS Directory" partition, built from a declarative layout. Beside it,
// what the flash rigs of the tests share: an update directory with images and
// the progress file as a FIFO.
#ifndef TESTS_UNIT_FLASH_FIXTURE_HPP
#define TESTS_UNIT_FLASH_FIXTURE_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/updater.h"
#include "flash/flash.h"
#include "quor/mtd.h"
#include "temp_files.hpp"

namespace qtest {

using Bytes = std::vector<unsigned char>;

inline Bytes ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

inline void AppendText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::app);
    out << text;
}

// Deterministic bytes that never start with 0xFF and are rarely 0xFF.
inline Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<unsigned char>((x >> 16) & 0xFF);
    }
    if (n > 0 && b[0] == 0xFF)
        b[0] = 0x5A;
    return b;
}

struct Part {
    std::string name;
    std::uint32_t base;
    std::uint32_t size;
    std::uint32_t dataLen;
};

inline FIS_ENTRY MakeEntry(const std::string &name, std::uint32_t base, std::uint32_t size,
                           std::uint32_t len) {
    FIS_ENTRY e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
    e.flash_base = base;
    e.mem_base = 0x100000;
    e.size = size;
    e.entry_point = 0x100040;
    e.data_length = len;
    e.desc_cksum = 0xDE5C;
    e.file_cksum = 0xF11E;
    return e;
}

// The layout of the re-layout example: 128 KiB erase blocks, three movable
// partitions and the three fixed ones behind them.
inline std::vector<Part> ExampleLayout() {
    return {
        {"RedBoot", 0x000000, 0x080000, 0x050000},
        {"zImage", 0x080000, 0x200000, 0x1F0000},
        {"rd.gz", 0x280000, 0x400000, 0x380000},
        {"vendor", 0x680000, 0x020000, 0x010000},
        {"RedBoot Config", 0x6A0000, 0x020000, 0x001000},
        {"FIS Directory", 0x6C0000, 0x020000, 0x020000},
    };
}

// Devices dir/mtd0 .. dir/mtdN-1 in layout order, each filled with its own
// pattern; the directory partition holds one record per partition and 0xFF
// behind them.
class Flash {
  public:
    Flash(std::vector<Part> parts, std::uint32_t erasesize = 0x20000)
        : parts_(std::move(parts)), erasesize_(erasesize) {
        dir_ = tmp_.path + "/dev";
        EXPECT_EQ(::mkdir(dir_.c_str(), 0755), 0);
        std::ostringstream sim;
        sim << "erasesize=0x" << std::hex << erasesize_ << "\n";
        for (std::size_t k = 0; k < parts_.size(); ++k)
            sim << "mtd" << std::dec << k << ".offset=0x" << std::hex << parts_[k].base << "\n";
        std::string text = sim.str();
        WriteBytes(dir_ + "/mtd.sim", Bytes(text.begin(), text.end()));
        for (std::size_t k = 0; k < parts_.size(); ++k) {
            Bytes data = Pattern(parts_[k].size, static_cast<unsigned>(k + 1));
            if (parts_[k].name == "FIS Directory") {
                std::fill(data.begin(), data.end(), 0xFF);
                for (std::size_t i = 0; i < parts_.size(); ++i) {
                    FIS_ENTRY e = MakeEntry(parts_[i].name, parts_[i].base, parts_[i].size,
                                            parts_[i].dataLen);
                    std::memcpy(&data[i * sizeof e], &e, sizeof e);
                }
            }
            WriteBytes(Dev(k), data);
        }
        for (std::size_t k = 0; k < parts_.size() && k + 1 < UPDT_PART_DEV_MAP_ROWS; ++k) {
            names_.push_back(parts_[k].name);
            devs_.push_back(Dev(k));
        }
    }

    // Points the updater's name-to-device map and directory device here.
    void Install() {
        for (auto &row : gPartDevMap)
            row = PART_DEV_MAP{nullptr, nullptr};
        for (std::size_t k = 0; k < names_.size(); ++k)
            gPartDevMap[k] = PART_DEV_MAP{names_[k].c_str(), devs_[k].c_str()};
        std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", DirDev().c_str());
    }

    std::string Dev(std::size_t k) const { return dir_ + "/mtd" + std::to_string(k); }
    std::string DirDev() const {
        for (std::size_t k = 0; k < parts_.size(); ++k)
            if (parts_[k].name == "FIS Directory")
                return Dev(k);
        return Dev(parts_.size() - 1);
    }
    const std::string &Dir() const { return dir_; }
    const std::string &Root() const { return tmp_.path; }
    std::string Sim() const { return dir_ + "/mtd.sim"; }
    void AddSimLine(const std::string &line) { AppendText(Sim(), line + "\n"); }

    // The directory records as the flash holds them now.
    std::vector<FIS_ENTRY> Entries() const {
        Bytes d = ReadBytes(DirDev());
        std::vector<FIS_ENTRY> out;
        for (std::size_t off = 0; off + sizeof(FIS_ENTRY) <= d.size(); off += sizeof(FIS_ENTRY)) {
            if (d[off] == 0xFF)
                break;
            FIS_ENTRY e;
            std::memcpy(&e, &d[off], sizeof e);
            out.push_back(e);
        }
        return out;
    }

    // Every device's bytes and the state file's offsets.
    std::map<std::string, Bytes> Snapshot() const {
        std::map<std::string, Bytes> s;
        for (std::size_t k = 0; k < parts_.size(); ++k)
            s[Dev(k)] = ReadBytes(Dev(k));
        return s;
    }

    std::uint32_t EraseSize() const { return erasesize_; }
    const std::vector<Part> &Parts() const { return parts_; }

  private:
    TempDir tmp_;
    std::string dir_;
    std::vector<Part> parts_;
    std::uint32_t erasesize_;
    std::vector<std::string> names_, devs_;
};

// Images of an update: name and size in bytes.
using Images = std::vector<std::pair<std::string, std::size_t>>;

// An update directory holding the images (pattern bytes, the seeds counted up
// from `seed` in the order given), entered as the working directory and named
// as the run's update directory while it lives; removed with its content at
// the end.
class UpdateDir {
  public:
    UpdateDir(std::string path, const Images &images, unsigned seed) : path_(std::move(path)) {
        EXPECT_EQ(::mkdir(path_.c_str(), 0755), 0) << path_;
        for (const auto &[name, size] : images) {
            Bytes data = Pattern(size, seed++);
            WriteBytes(path_ + "/" + name, data);
            images_[name] = data;
        }
        EXPECT_EQ(::chdir(path_.c_str()), 0);
        std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", path_.c_str());
    }
    ~UpdateDir() {
        EXPECT_EQ(::chdir("/"), 0);
        (void)!std::system(("rm -rf '" + path_ + "'").c_str());
    }
    UpdateDir(const UpdateDir &) = delete;
    UpdateDir &operator=(const UpdateDir &) = delete;

    const std::string &Path() const { return path_; }
    const Bytes &Image(const std::string &name) const { return images_.at(name); }

  private:
    std::string path_;
    std::map<std::string, Bytes> images_;
};

// /tmp/update.progress as a FIFO, so that every text written to it is seen
// (a file would keep only the last one).
class ProgressFifo {
  public:
    ProgressFifo() {
        ::unlink("/tmp/update.progress");
        EXPECT_EQ(::mkfifo("/tmp/update.progress", 0644), 0);
        fd_ = ::open("/tmp/update.progress", O_RDWR | O_NONBLOCK);
        EXPECT_GE(fd_, 0);
    }
    ~ProgressFifo() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ProgressFifo(const ProgressFifo &) = delete;
    ProgressFifo &operator=(const ProgressFifo &) = delete;

    // The texts written since the last call, as "P 60".
    std::vector<std::string> Texts() {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0)
            all.append(buf, static_cast<std::size_t>(n));
        std::vector<std::string> out;
        std::regex re("([A-Z]):(-?[0-9]+):");
        for (auto it = std::sregex_iterator(all.begin(), all.end(), re);
             it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1].str() + " " + (*it)[2].str());
        return out;
    }

  private:
    int fd_ = -1;
};

// Stage P texts with these values, as ProgressFifo::Texts gives them.
inline std::vector<std::string> Seq(std::initializer_list<int> values) {
    std::vector<std::string> out;
    for (int v : values)
        out.push_back("P " + std::to_string(v));
    return out;
}

} // namespace qtest

#endif
