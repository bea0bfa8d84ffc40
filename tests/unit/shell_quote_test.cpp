// Quoting outside paths and names for a shell command line, and results that do not fit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qlibc.h"
#include "qlibc/cxx.hpp"

namespace {

// What /bin/sh makes of "printf '%s' <word>": the word the shell really saw.
std::string ShellSees(const std::string &word) {
    // The word is pasted in unquoted so the shell parses it as a real command line would; if it
    // split into several words, printf would print them joined with no separator and the
    // comparison would catch the change.
    std::string cmd = "printf '%s' " + word;
    qlibc::unique_popen p(::popen(cmd.c_str(), "r"));
    if (!p)
        return "<popen failed>";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0)
        out.append(buf, n);
    // A nonzero exit status is appended to the output, so a run the shell rejected can never
    // compare equal to the expected name.
    int st = p.close();
    if (st != 0)
        out += "<status " + std::to_string(st) + ">";
    return out;
}

std::string Quote(const std::string &s) {
    // In the worst case every character is a single quote and becomes four characters, plus the
    // two enclosing quotes and the NUL: a one-character quote needs 4 + 3 = 7 bytes.
    std::vector<char> buf(4 * s.size() + 3);
    int n = QLIBCShellQuote(s.c_str(), buf.data(), buf.size());
    // The return value is the length of the quoted text without its NUL.
    EXPECT_EQ(n, static_cast<int>(std::string(buf.data()).size()));
    return buf.data();
}

TEST(ShellQuote, HostileNamesReachTheShellAsOneUnchangedWord) {
    const std::string names[] = {
        "",
        "plain",
        "with space  and\ttab",
        "$HOME ${PATH} $(id) $((1+1))",
        "`id` back`quote",
        "it's 'quoted' ''",
        "\"double\" \\backslash\\ \\'",
        "line1\nline2\n",
        "-n",
        "--help",
        "; rm -rf /nonexistent; #",
        "a*b?[c] ~user > out < in | cat & bg",
        "'",
    };
    for (const auto &name : names) {
        std::string q = Quote(name);
        EXPECT_EQ(ShellSees(q), name) << "quoted as " << q;
    }
}

TEST(ShellQuote, ExactForm) {
    // A single quote inside closes the quoted run, adds a backslash-escaped quote and reopens the
    // run.
    EXPECT_EQ(Quote("it's"), "'it'\\''s'");
    EXPECT_EQ(Quote(""), "''");
    EXPECT_EQ(Quote("/volume1/upd@te"), "'/volume1/upd@te'");
}

TEST(ShellQuote, ResultThatDoesNotFitFailsAndLeavesNoWord) {
    // "a'b" quotes to 'a'\''b' : 8 characters and the NUL.
    char buf[16];
    EXPECT_EQ(QLIBCShellQuote("a'b", buf, 9), 8);
    EXPECT_STREQ(buf, "'a'\\''b'");

    for (size_t size : {8u, 5u, 1u}) {
        // Filling the buffer first proves that a failure writes an empty string rather than
        // leaving the old text.
        std::snprintf(buf, sizeof buf, "garbage");
        // Errors are cleared so the code checked afterwards was set by this call.
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCShellQuote("a'b", buf, size), -1) << size;
        EXPECT_STREQ(buf, "") << size;
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OUTPUT_TOO_SMALL);
        EXPECT_STREQ(QLIBCErrorFileGet(), "shell_quote");
    }
    EXPECT_EQ(QLIBCShellQuote("x", buf, 0), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OUTPUT_TOO_SMALL);
}

TEST(ShellQuote, NullArguments) {
    char buf[8];
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCShellQuote(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCShellQuote("x", nullptr, 8), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
}

} // namespace
