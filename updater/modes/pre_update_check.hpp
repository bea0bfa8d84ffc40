// Pieces of the pre-update check that tests and fuzz targets call on their
// own: the package's text table, its upgrade-path template and the bound
// of the verdict's reason. Internal: C++ only.
#ifndef UPDATER_MODES_PRE_UPDATE_CHECK_HPP
#define UPDATER_MODES_PRE_UPDATE_CHECK_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace updt::precheck {

// The verdict file and its keys.
inline constexpr const char kVerdictPath[] = "/tmp/customized_reason";
// The longest reason written, in bytes.
inline constexpr std::size_t kReasonLimit = 4095;
// The largest text table that is read, in bytes.
inline constexpr long long kMaxTextTableBytes = 1024 * 1024;

// One text of the package's text table (a key=value file at szTable); empty
// when the key is absent or the table cannot be read (the failure is
// logged). The text is read whole; the check reads no table larger than
// kMaxTextTableBytes.
std::string ReadText(const char *szTable, const char *szKey);

// The template with its first "%s" replaced by the value; every other byte,
// "%" sequences included, is copied as it is. Without "%s" the template is
// returned unchanged.
std::string FillTemplate(std::string_view tmpl, std::string_view value);

// The reason bounded at kReasonLimit bytes; a cut never ends inside a UTF-8
// character nor inside a tag (a "<" without its ">"): the text is cut back
// to the start of that character, then to before that "<".
std::string BoundReason(std::string reason);

} // namespace updt::precheck

#endif
