// Parsing volume paths.
#include <gtest/gtest.h>

#include <string>

#include "quor/volume.h"
#include "qlibc.h"
#include "sandbox.hpp"

namespace {

// Each row gives a path, the expected return (1 for a match, 0 for none) and, on a match, the
// expected volume number and type. A number right after the prefix is read, and a missing number
// reads as 0. For the internal and X forms, text after the digits that is not a '/' rejects the
// path ("/volume1abc", "/volumeX1b/c"). The USB form still accepts "/volumeUSB7abc" as volume 7.
TEST(VolumePathParse, PrefixesInOrder) {
    struct Case {
        const char *szPath;
        int iResult;
        int iVolNum;
        int type;
    } cases[] = {
        {"/volume1", 1, 1, VOLUME_TYPE_INTERNAL},
        {"/volume1/share", 1, 1, VOLUME_TYPE_INTERNAL},
        {"/volume1/", 1, 1, VOLUME_TYPE_INTERNAL},
        {"/volume12/a/b", 1, 12, VOLUME_TYPE_INTERNAL},
        {"/volume", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volume/x", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volumeX1", 1, 1, VOLUME_TYPE_X},
        {"/volumeX3/a", 1, 3, VOLUME_TYPE_X},
        {"/volumeX", 1, 0, VOLUME_TYPE_X},
        {"/volumeUSB2/usbshare", 1, 2, VOLUME_TYPE_USB},
        {"/volumeUSB2/usbshare1", 1, 2, VOLUME_TYPE_USB},
        {"/volumeUSBx", 1, 0, VOLUME_TYPE_USB}, // the rest is not examined
        {"/volumeUSB7abc", 1, 7, VOLUME_TYPE_USB},
        {"/volumeSATA1", 1, 1, VOLUME_TYPE_SATA},
        {"/volumeSATA1/satashare", 1, 1, VOLUME_TYPE_SATA},
        {"/volumeGluster", 1, 0, VOLUME_TYPE_GLUSTER},
        {"/volumeGluster1", 1, 1, VOLUME_TYPE_GLUSTER},
        // none of them
        {"/volume1abc", 0, 0, 0},
        {"/volumes", 0, 0, 0},
        {"/volumeXa", 0, 0, 0},
        {"/volumeX1b/c", 0, 0, 0},
        {"/volume-1", 0, 0, 0},
        {"/Volume1", 0, 0, 0},
        {"volume1", 0, 0, 0},
        {"/vol", 0, 0, 0},
        {"", 0, 0, 0},
        {"/tmp/volume1", 0, 0, 0},
    };
    for (const auto &c : cases) {
        // Both fields start at -77 so that the failure branch can tell whether the parser wrote
        // anything before returning 0.
        VOLUME_PATH_INFO info{-77, -77};
        EXPECT_EQ(QUORVolumePathParse(c.szPath, &info), c.iResult) << c.szPath;
        if (c.iResult == 1) {
            EXPECT_EQ(info.iVolNum, c.iVolNum) << c.szPath;
            EXPECT_EQ(info.type, c.type) << c.szPath;
        } else { // nothing stored
            EXPECT_EQ(info.iVolNum, -77) << c.szPath;
            EXPECT_EQ(info.type, -77) << c.szPath;
        }
    }
}

// The calls run inside the sandbox so that their log lines can be collected in r.log.
TEST(VolumePathParse, UnsupportedPathIsLoggedAtDebugPriority) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    auto r = root.Run([] {
        VOLUME_PATH_INFO info{};
        EXPECT_EQ(QUORVolumePathParse("/volumes", &info), 0);
        EXPECT_EQ(QUORVolumePathParse("/volume1abc", &info), 0);
        EXPECT_EQ(QUORVolumePathParse("/volume2", &info), 1);
    });
    EXPECT_TRUE(r.ok);
    // Exactly two entries are expected: one per rejected path, and none for the successful
    // "/volume2". The patterns expect the source file name and a line number before the message.
    EXPECT_EQ(r.log.size(), 2u) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(LOG_DEBUG,
                             R"(volume_path_parse\.cpp:\d+ NOT supported volume path: /volumes)"))
        << r.Dump();
    EXPECT_TRUE(r.LoggedLike(
        LOG_DEBUG, R"(volume_path_parse\.cpp:\d+ NOT supported volume path: /volume1abc)"))
        << r.Dump();
}

TEST(VolumePathParse, NullArguments) {
    VOLUME_PATH_INFO info{};
    // The error state is cleared before each call, so the code checked afterwards can only have
    // come from that call.
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUORVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorFileGet(), "volume_path_parse");
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUORVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
}

// A row with a null szRoot expects -1 and an untouched type. Other rows expect 0 with the root
// string and type filled in. Root lookup is looser than parsing: "/volume1abc" gives "/volume1"
// and "/volume-4" is accepted. ".snap_" is kept only when digits follow it, so "/volume2.snap_x"
// falls back to "/volume2". USB and SATA roots must include their share directory.
TEST(VolumePathRootGet, FormsInOrder) {
    struct Case {
        const char *szPath;
        const char *szRoot; // nullptr: -1
        int type;
    } cases[] = {
        {"/volume2.snap_3/a/b", "/volume2.snap_3", VOLUME_TYPE_INTERNAL},
        {"/volume2.snap_x/a", "/volume2", VOLUME_TYPE_INTERNAL},
        {"/volume1", "/volume1", VOLUME_TYPE_INTERNAL},
        {"/volume1/share/dir", "/volume1", VOLUME_TYPE_INTERNAL},
        {"/volume1abc", "/volume1", VOLUME_TYPE_INTERNAL},
        {"/volume-4/x", "/volume-4", VOLUME_TYPE_INTERNAL},
        {"/volumeGluster5/x", "/volumeGluster5", VOLUME_TYPE_GLUSTER},
        {"/volumeX3/a", "/volumeX3", VOLUME_TYPE_X},
        {"/volumeUSB1/usbshare1-2/x", "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshare1", "/volumeUSB1/usbshare1", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshareA/x", "/volumeUSB1/usbshareA", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshare", "/volumeUSB1/usbshare", VOLUME_TYPE_USB},
        {"/volumeSATA2/satashare3-4/x", "/volumeSATA2/satashare3-4", VOLUME_TYPE_SATA},
        {"/volumeSATA2/satashare/x", "/volumeSATA2/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA/satashare1-2/x", "/volumeSATA/satashare1-2", VOLUME_TYPE_SATA},
        {"/volumeSATA/satashare/x", "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA/satasharefoo", "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        // no form
        {"/volumeUSB1", nullptr, 0},
        {"/volumeUSB1/other", nullptr, 0},
        {"/volumeUSB/usbshare1", nullptr, 0},
        {"/volumeSATA2/satasharefoo", nullptr, 0},
        {"/volumeSATA", nullptr, 0},
        {"/volumeX", nullptr, 0},
        {"/volume", nullptr, 0},
        {"/tmp", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto &c : cases) {
        VOLUME_ROOT_INFO info{};
        // The info struct is zeroed and then type is set to -77, so a failed call that writes type
        // is caught at the failure check.
        info.type = -77;
        int iResult = QUORVolumePathRootGet(c.szPath, &info);
        if (c.szRoot == nullptr) {
            EXPECT_EQ(iResult, -1) << c.szPath << " gave " << info.szRoot;
            EXPECT_EQ(info.type, -77) << c.szPath;
        } else {
            EXPECT_EQ(iResult, 0) << c.szPath;
            EXPECT_STREQ(info.szRoot, c.szRoot) << c.szPath;
            EXPECT_EQ(info.type, c.type) << c.szPath;
        }
    }
}

TEST(VolumePathRootGet, ShareNameLimits) {
    VOLUME_ROOT_INFO info{};
    // A root that does not fit 127 characters is refused, not cut.
    std::string share = "usbshare" + std::string(120, 'n');
    // "/volumeUSB1/" is 12 characters and the share is 128, giving a 140-character root. That is
    // over the limit, so the call fails with QLIBC_ERR_BUFFER_TOO_SMALL.
    EXPECT_EQ(QUORVolumePathRootGet(("/volumeUSB1/" + share).c_str(), &info), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BUFFER_TOO_SMALL);
    // The share is 8 + 107 = 115 characters, so the root is exactly 127, the longest accepted. The
    // trailing "/x" is dropped from the root.
    std::string fits = "usbshare" + std::string(127 - 20, 'n'); // 12 + 115 = 127
    EXPECT_EQ(QUORVolumePathRootGet(("/volumeUSB1/" + fits + "/x").c_str(), &info), 0);
    // Comparing against a std::string makes this check the characters, not the pointer.
    EXPECT_EQ(info.szRoot, "/volumeUSB1/" + fits);
    // A share name of 4096 characters or more matches no form.
    QLIBCErrorSet(0, nullptr, 0);
    std::string huge = "usbshare" + std::string(4096 - 8, 'n');
    // This share is 4096 characters long. It is reported as no match, which returns -1 but leaves
    // the error code at 0, unlike the buffer error above.
    EXPECT_EQ(QUORVolumePathRootGet(("/volumeUSB1/" + huge).c_str(), &info), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), 0);
}

// A null path or a null info each return -1 with QLIBC_ERR_BAD_PARAMETERS.
TEST(VolumePathRootGet, NullArguments) {
    VOLUME_ROOT_INFO info{};
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUORVolumePathRootGet(nullptr, &info), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUORVolumePathRootGet("/volume1", nullptr), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
}

} // namespace
