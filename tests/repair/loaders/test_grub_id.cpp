// The id GRUB lives under, from outside input: which ids are safe as one
// directory of the ESP, what grub-install derives from GRUB_DISTRIBUTOR, how
// its assignments read without running the target's shell, and whether a
// GRUB image (or the grub.cfg beside it) reads the target's files.
#include <cstdio>
#include <string>

#include "repair/loaders/grub_id.h"
#include "tests/support/support.h"

namespace {

// A stream over text for a parser.
class TextFile {
  public:
    // The text is copied into text_ first, because fmemopen reads the buffer it is given in place
    // and makes no copy. The stream can therefore outlive the caller's string, such as the
    // temporary that binary() returns.
    explicit TextFile(const std::string &text) : text_(text)
    {
        fp_ = fmemopen(text_.data(), text_.size(), "r");
    }
    // The body runs before the members are destroyed, so text_ still exists while fclose works on
    // the stream. fp_ is null when fmemopen failed, and fclose must not be handed a null stream.
    ~TextFile()
    {
        if (fp_)
            std::fclose(fp_);
    }
    // A copy would hold the same stream: both destructors would close it, and the copy would go on
    // reading the first object's text_.
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;
    std::FILE *fp() const { return fp_; }

  private:
    // Owns the bytes that fp_ reads. It must not be changed or moved once the stream is open.
    std::string text_;
    std::FILE *fp_ = nullptr;
};

struct IdCase {
    const char *name;
    std::string id;
    bool safe;
};

class SafeGrubId : public ::testing::TestWithParam<IdCase> {};

TEST_P(SafeGrubId, OneDirectoryOfTheEsp)
{
    // The function takes a C string, so an id counts only up to its first NUL byte. Comparing the
    // two booleans lets accepted and refused ids share one table.
    EXPECT_EQ(safe_grub_id(GetParam().id.c_str()), GetParam().safe);
}

// The length limit is pinned from both sides: GRUB_ID_SIZE - 1 characters leave room for the
// terminating NUL in a buffer of GRUB_ID_SIZE, one more does not. In the utf8 row the literal is
// split before the "b", because a hex escape takes as many hex digits as follow and "\xbcb" would
// be one oversized character.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeGrubId,
    ::testing::Values(IdCase{"manjaro", "manjaro", true}, IdCase{"wiki_spelling", "GRUB", true},
                      IdCase{"with_digits_and_dash", "arch-2024_b", true},
                      IdCase{"inner_blank", "My Linux", true},
                      IdCase{"longest", std::string(GRUB_ID_SIZE - 1, 'a'), true},
                      IdCase{"too_long", std::string(GRUB_ID_SIZE, 'a'), false},
                      IdCase{"empty", "", false}, IdCase{"dot", ".", false},
                      IdCase{"dot_dot", "..", false}, IdCase{"hidden", ".grub", false},
                      IdCase{"trailing_dot", "grub.", false},
                      IdCase{"leading_blank", " grub", false},
                      IdCase{"trailing_blank", "grub ", false}, IdCase{"slash", "a/b", false},
                      IdCase{"climbs", "../etc", false}, IdCase{"backslash", "a\\b", false},
                      IdCase{"newline", "a\nb", false}, IdCase{"tab", "a\tb", false},
                      IdCase{"escape", "a\x1b[2Jb", false}, IdCase{"delete", "a\x7f", false},
                      IdCase{"utf8",
                             "gr\xc3\xbc"
                             "b",
                             false},
                      IdCase{"fat_forbidden", "a:b", false}, IdCase{"star", "a*", false},
                      IdCase{"quote", "a\"b", false}, IdCase{"pipe", "a|b", false}),
    test::by_name);

struct DerivedCase {
    const char *name;
    std::string value;
    std::string id; // empty: none
};

class IdFromDistributor : public ::testing::TestWithParam<DerivedCase> {};

// As grub-install does (measured with Debian's 2.06: "Manjaro Linux" made
// EFI/manjaro): lower case up to the first blank.
TEST_P(IdFromDistributor, AsGrubInstallDerivesIt)
{
    const DerivedCase &c = GetParam();
    // The buffer starts with other text so that a refusal has to clear it: for a row without an
    // id, the check below wants an empty string, not "junk".
    char id[GRUB_ID_SIZE] = "junk";
    // One field drives both expectations: an empty id in the row means that the call returns
    // false.
    EXPECT_EQ(grub_id_from_distributor(c.value.c_str(), id, sizeof id), !c.id.empty());
    EXPECT_EQ(id, c.id);
}

// The cut at the blank comes before the judging of the id. "a/b c" becomes "a/b" and is refused
// for its slash, ".. x" becomes "..", and " Arch" leaves an empty word. "Arch " with 300 more
// characters still gives "arch", as the length counts after the cut, while 200 characters without
// a blank are too many. A tab does not cut, so it stays in the id and has it refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdFromDistributor,
    ::testing::Values(
        DerivedCase{"manjaro", "Manjaro", "manjaro"},
        DerivedCase{"endeavouros", "EndeavourOS", "endeavouros"},
        DerivedCase{"cachyos", "CachyOS", "cachyos"}, DerivedCase{"garuda", "Garuda", "garuda"},
        DerivedCase{"arch", "Arch", "arch"}, DerivedCase{"two_words", "Manjaro Linux", "manjaro"},
        DerivedCase{"tab_is_not_cut", "A\tB", ""}, DerivedCase{"leading_blank", " Arch", ""},
        DerivedCase{"empty", "", ""}, DerivedCase{"climbs", "../../etc", ""},
        DerivedCase{"slash", "a/b c", ""}, DerivedCase{"dot_dot_then_words", ".. x", ""},
        DerivedCase{"over_long", std::string(200, 'A'), ""},
        DerivedCase{"over_long_after_the_word", "Arch " + std::string(300, 'x'), "arch"}),
    test::by_name);

struct AssignCase {
    const char *name;
    std::string text;
    DistributorKind kind;
    // The defaults let a literal row leave out the reason and an unset row leave out both strings;
    // the test then expects them empty.
    std::string value = {};
    std::string why = {};
};

class DistributorAssignments : public ::testing::TestWithParam<AssignCase> {};

TEST_P(DistributorAssignments, ReadAsTheShellWouldWithoutRunningIt)
{
    const AssignCase &c = GetParam();
    TextFile in(c.text);
    // Zeroed first, so that fields the parser leaves alone compare as empty or null.
    GrubDistributor d{};
    read_distributor_assignments(in.fp(), "/etc/default/grub", &d);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.value, c.value);
    // A std::string must not be built from a null pointer, so a missing reason is turned into an
    // empty string before the comparison.
    EXPECT_EQ(d.why ? std::string(d.why) : std::string(), c.why);
    // The file name tells where the assignment stood, so it is looked at only when a row expects
    // one, be it literal or unusable.
    if (c.kind != DistributorKind::unset) {
        EXPECT_STREQ(d.file, "/etc/default/grub");
    }
}

// The rows follow the shell's rules for one word. Cachy'OS'"" is three pieces joined to CachyOS,
// and the carriage return after a closing quote is no part of the value. "GRUB_DISTRIBUTOR=Arch
// true" sets the variable for that one command only, so it counts as no plain assignment. An empty
// value is a literal, which differs from unset. DISTRIBUTOR_SIZE characters are one too many, as
// the NUL needs a place.
INSTANTIATE_TEST_SUITE_P(
    Cases, DistributorAssignments,
    ::testing::Values(
        AssignCase{"manjaro_default",
                   "GRUB_DEFAULT=saved\nGRUB_TIMEOUT=5\nGRUB_DISTRIBUTOR=\"Manjaro\"\n",
                   DistributorKind::literal, "Manjaro"},
        AssignCase{"single_quotes_and_comment", "  GRUB_DISTRIBUTOR='Arch Linux'   # ours\n",
                   DistributorKind::literal, "Arch Linux"},
        AssignCase{"unquoted_exported", "export GRUB_DISTRIBUTOR=EndeavourOS\n",
                   DistributorKind::literal, "EndeavourOS"},
        AssignCase{"quotes_joined", "GRUB_DISTRIBUTOR=Cachy'OS'\"\"\n", DistributorKind::literal,
                   "CachyOS"},
        AssignCase{"crlf", "GRUB_DISTRIBUTOR=\"Garuda\"\r\n", DistributorKind::literal, "Garuda"},
        AssignCase{"last_one_wins",
                   "GRUB_DISTRIBUTOR=Arch\n#GRUB_DISTRIBUTOR=no\nGRUB_DISTRIBUTOR=\"Manjaro\"\n",
                   DistributorKind::literal, "Manjaro"},
        AssignCase{"empty", "GRUB_DISTRIBUTOR=\n", DistributorKind::literal, ""},
        AssignCase{"commented_out", "# GRUB_DISTRIBUTOR=\"Manjaro\"\nMY_GRUB_DISTRIBUTOR=x\n",
                   DistributorKind::unset},
        AssignCase{"debian_style",
                   "GRUB_DISTRIBUTOR=`lsb_release -i -s 2> /dev/null || echo Debian`\n",
                   DistributorKind::unusable, "", "computed by the shell"},
        AssignCase{"command_substitution", "GRUB_DISTRIBUTOR=\"$(rm -rf /)\"\n",
                   DistributorKind::unusable, "", "computed by the shell"},
        AssignCase{"variable", "GRUB_DISTRIBUTOR=$NAME\n", DistributorKind::unusable, "",
                   "computed by the shell"},
        AssignCase{"escape", "GRUB_DISTRIBUTOR=\"a\\\"b\"\n", DistributorKind::unusable, "",
                   "computed by the shell"},
        AssignCase{"second_command", "GRUB_DISTRIBUTOR=Arch;reboot\n", DistributorKind::unusable,
                   "", "computed by the shell"},
        AssignCase{"for_one_command", "GRUB_DISTRIBUTOR=Arch true\n", DistributorKind::unusable, "",
                   "not a plain assignment"},
        AssignCase{"unclosed", "GRUB_DISTRIBUTOR=\"Manjaro\nLinux\"\n", DistributorKind::unusable,
                   "", "not closed by its quote"},
        AssignCase{"value_too_long",
                   "GRUB_DISTRIBUTOR=" + std::string(DISTRIBUTOR_SIZE, 'x') + "\n",
                   DistributorKind::unusable, "", "too long"},
        AssignCase{"line_too_long", "GRUB_DISTRIBUTOR=\"" + std::string(5000, 'x') + "\"\n",
                   DistributorKind::unusable, "", "too long"},
        // A later good value replaces an unusable one, as the shell would.
        AssignCase{"unusable_then_literal", "GRUB_DISTRIBUTOR=$X\nGRUB_DISTRIBUTOR=Arch\n",
                   DistributorKind::literal, "Arch"}),
    test::by_name);

struct OwnerCase {
    const char *name;
    std::string text;
    GrubOwner owner;
};

// The target's /boot in these rows: a sighting counts as the target's when it names this UUID or
// partition number 2, as in (,gpt2) or (,msdos2). Partition 5 and the UUID starting 0b1e2f3a
// belong to others.
const GrubHome HOME{.uuid = "ac8bf8b9-7f97-4651-a15a-30e9bf048126", .partition = 2};

class GrubImageOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(GrubImageOwner, ByWhereItsGrubReadsItsFiles)
{
    TextFile in(GetParam().text);
    EXPECT_EQ(grub_owner(in.fp(), HOME), GetParam().owner);
}

std::string binary(const std::string &middle)
{
    // The explicit length of 8 keeps the NUL bytes of the header; without it the string would end
    // after three bytes. With 70000 zeros behind it the middle starts at offset 70008, beyond the
    // first 64 KiB. The tail repeats the command's name with no UUID after it, which must not
    // count as a sighting.
    return std::string("MZ\x90\0\x03\0\0\0", 8) + std::string(70000, '\0') + middle +
           std::string(3, '\0') + "search.fs_uuid" + std::string(1, '\0') + "fs_uuid";
}

// In across_a_read, 65526 zeros come first, so the ten characters "(,gpt2)/bo" end at 64 KiB and
// "ot/grub" lies beyond: the reader has to join the two parts. In the embedded searches the UUID
// decides, not the hd1,gpt2 written after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrubImageOwner,
    ::testing::Values(
        // grub-install's embedded prefix when GRUB's files share the ESP's disk.
        OwnerCase{"prefix_on_this_partition", binary("(,gpt2)/boot/grub"), GrubOwner::target},
        OwnerCase{"prefix_on_another_partition", binary("(,gpt5)/boot/grub"), GrubOwner::other},
        OwnerCase{"msdos_prefix", binary("(,msdos2)/grub"), GrubOwner::target},
        // Its load.cfg when they are on another disk.
        OwnerCase{"embedded_search",
                  binary("search.fs_uuid ac8bf8b9-7f97-4651-a15a-30e9bf048126 root hd1,gpt2 \nset "
                         "prefix=($root)'/boot/grub'"),
                  GrubOwner::target},
        OwnerCase{"upper_case_uuid",
                  binary("search.fs_uuid AC8BF8B9-7F97-4651-A15A-30E9BF048126 root"),
                  GrubOwner::target},
        OwnerCase{"another_uuid",
                  binary("search.fs_uuid 0b1e2f3a-4c5d-4e6f-8a9b-0c1d2e3f4a5b root"),
                  GrubOwner::other},
        // A signed image's grub.cfg, in two distributions' spellings.
        OwnerCase{"cfg_beside",
                  "search.fs_uuid 0b1e2f3a-4c5d-4e6f-8a9b-0c1d2e3f4a5b root hd0,gpt5\nset "
                  "prefix=($root)'/boot/grub'\nconfigfile $prefix/grub.cfg\n",
                  GrubOwner::other},
        OwnerCase{"cfg_with_options",
                  "search --no-floppy --fs-uuid --set=dev ac8bf8b9-7f97-4651-a15a-30e9bf048126\n",
                  GrubOwner::target},
        // Module strings alone say nothing.
        OwnerCase{"nothing_said", binary("normal.mod"), GrubOwner::unknown},
        OwnerCase{"truncated_image", std::string("MZ", 2), GrubOwner::unknown},
        OwnerCase{"prefix_without_close", binary("(,gpt2"), GrubOwner::unknown},
        // Where a sighting straddles two reads.
        OwnerCase{"across_a_read",
                  std::string(64 * 1024 - 10, '\0') + "(,gpt2)/boot/grub" + std::string(100, '\0'),
                  GrubOwner::target},
        // Ours anywhere wins over others, as a chain of configs may name both.
        OwnerCase{"ours_and_another",
                  binary("search.fs_uuid 0b1e2f3a-4c5d-4e6f root (,gpt2)/boot/grub"),
                  GrubOwner::target}),
    test::by_name);

TEST(GrubImageOwner, UnknownHomeMatchesNothing)
{
    // Both kinds of sighting are present, so the answer is other and not unknown, which is kept
    // for images that name no place. An empty UUID or a partition of -1 must not match by
    // accident.
    TextFile in(binary("(,gpt2)/boot/grub search.fs_uuid ac8bf8b9-7f97-4651-a15a-30e9bf048126"));
    EXPECT_EQ(grub_owner(in.fp(), GrubHome{.uuid = {}, .partition = -1}), GrubOwner::other);
}

} // namespace
