// The version records are read from key=value files as a table: each row
// names a key, the buffer its value is read into, the record field it fills
// and what its absence means. One loop reads the rows in order; the record is
// filled only once every required key is there. Internal to the run.
#ifndef UPDATER_RUN_VERSION_KEYS_HPP
#define UPDATER_RUN_VERSION_KEYS_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qlibc/cxx.hpp"

namespace updt {

enum class KeyNeed {
    kRequired, // a missing or empty value ends the read with the row's error
    kOptional, // only a failed read is reported; the value is then empty
    kDefault,  // a missing or empty value silently takes the row's default
};

// A record field a value goes to: text, cut to the field, or a decimal number.
class KeyField {
  public:
    template <std::size_t N>
    KeyField(char (&sz)[N]) : m_kind(Kind::kText), m_pField(sz), m_cbField(N) {}
    KeyField(std::int32_t &n) : m_kind(Kind::kInt32), m_pField(&n) {}
    KeyField(std::int64_t &n) : m_kind(Kind::kInt64), m_pField(&n) {}

    void Store(const char *szValue) const {
        switch (m_kind) {
        case Kind::kText:
            qlibc::copy_cut(static_cast<char *>(m_pField), m_cbField, szValue);
            break;
        case Kind::kInt32:
            *static_cast<std::int32_t *>(m_pField) =
                static_cast<std::int32_t>(std::strtol(szValue, nullptr, 10));
            break;
        case Kind::kInt64:
            *static_cast<std::int64_t *>(m_pField) = std::strtoll(szValue, nullptr, 10);
            break;
        }
    }

  private:
    enum class Kind { kText, kInt32, kInt64 };
    Kind m_kind;
    void *m_pField;
    std::size_t m_cbField = 0;
};

struct VersionKey {
    const char *szFile; // the file below the caller's directory, or nullptr: the caller's one
    const char *szKey;
    std::span<char> value; // where the value is read to, with its terminator
    KeyField field;
    KeyNeed need;
    int iErr;                        // stored through pErr when a required key is missing
    const char *szMissing;           // what the caller logs then (nullptr: nothing); for a
                                     // kOptional row, what it logs when the read fails
    const char *szDefault = nullptr; // for a kDefault row
};

// Reads the rows in order with read(row) (QLIBCFileGetKeyValue's answer). The
// first required key that is missing or empty calls missing(row) when the row
// has a message, stores the row's error through pErr and answers false, the
// record untouched. Otherwise fills every row's field and answers true.
template <class Read, class Missing>
bool ReadVersionKeys(std::span<const VersionKey> rows, Read read, Missing missing, int *pErr) {
    for (const VersionKey &row : rows) {
        const int n = read(row);
        switch (row.need) {
        case KeyNeed::kRequired:
            if (n < 1) {
                if (row.szMissing != nullptr)
                    missing(row);
                *pErr = row.iErr;
                return false;
            }
            break;
        case KeyNeed::kOptional:
            if (n < 0) {
                missing(row);
                row.value[0] = '\0';
            }
            break;
        case KeyNeed::kDefault:
            if (n < 1)
                qlibc::copy_cut(row.value.data(), row.value.size(), row.szDefault);
            break;
        }
    }
    for (const VersionKey &row : rows)
        row.field.Store(row.value.data());
    return true;
}

} // namespace updt

#endif
