// The banner printer behind QLIBCPrintBanner, with the build date as an
// argument. Internal.
#ifndef QLIBC_BANNER_HPP
#define QLIBC_BANNER_HPP

namespace qlibc {
// Prints the banner for a build date in the compiler's form ("Mar  4 2017").
void PrintBannerFor(const char *szBuildDate);
} // namespace qlibc

#endif
