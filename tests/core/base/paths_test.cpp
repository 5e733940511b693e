#include "core/base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::paths {
namespace {

constexpr Flavour W = Flavour::Windows;
constexpr Flavour P = Flavour::Posix;

struct FormCase {
    Flavour flavour;
    std::string input;
    std::string normal;
    std::string comparison;
};

class PathForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(PathForms, NormalAndComparisonForm) {
    const FormCase& c = GetParam();
    EXPECT_EQ(normal_form(c.input, c.flavour), c.normal) << c.input;
    EXPECT_EQ(comparison_form(c.input, c.flavour), c.comparison) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathForms,
    ::testing::Values(
        // Windows: "/" read as "\", repeats and "." dropped, ".." kept in the
        // normal form and resolved in the comparison form, which also lower-cases.
        FormCase{W, "C:/Data//Photos/./", "C:\\Data\\Photos", "c:\\data\\photos"},
        FormCase{W, "C:\\Data\\..\\Other", "C:\\Data\\..\\Other", "c:\\other"},
        FormCase{W, "C:\\", "C:\\", "c:\\"}, FormCase{W, "C:", "C:", "c:"},
        FormCase{W, "c:/", "c:\\", "c:\\"}, FormCase{W, "C:\\..", "C:\\..", "c:\\"},
        FormCase{W, "D:relative\\x", "D:relative\\x", "d:relative\\x"},
        FormCase{W, "\\\\Server\\Share\\Dir\\", "\\\\Server\\Share\\Dir", "\\\\server\\share\\dir"},
        FormCase{W, "//server/share", "\\\\server\\share\\", "\\\\server\\share\\"},
        FormCase{W, "\\Users\\A", "\\Users\\A", "\\users\\a"},
        FormCase{W, "a\\..\\..\\b", "a\\..\\..\\b", "..\\b"},
        FormCase{W, "ÄRGER\\Straße", "ÄRGER\\Straße", "ärger\\straße"}, FormCase{W, "", ".", "."},
        // POSIX: the backslash is an ordinary character and case matters.
        FormCase{P, "/home//a/./b/", "/home/a/b", "/home/a/b"},
        FormCase{P, "/home/a/../B", "/home/a/../B", "/home/B"}, FormCase{P, "/", "/", "/"},
        FormCase{P, "/..", "/..", "/"}, FormCase{P, "a\\b", "a\\b", "a\\b"},
        FormCase{P, "../x", "../x", "../x"}));

struct RelationCase {
    Flavour flavour;
    std::string a;
    std::string b;
    bool same;
    bool a_contains_b;
};

class PathRelations : public ::testing::TestWithParam<RelationCase> {};

TEST_P(PathRelations, SamePathAndContains) {
    const RelationCase& c = GetParam();
    EXPECT_EQ(same_path(c.a, c.b, c.flavour), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a, c.flavour), c.same) << c.b << " vs " << c.a;
    EXPECT_EQ(contains(c.a, c.b, c.flavour), c.a_contains_b) << c.a << " in " << c.b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathRelations,
    ::testing::Values(RelationCase{W, "C:\\Data", "c:/data/", true, true},
                      RelationCase{W, "C:\\Data", "C:\\Data\\a.txt", false, true},
                      RelationCase{W, "C:\\Data", "c:\\DATA\\sub\\b.txt", false, true},
                      // A common prefix of the text is not containment.
                      RelationCase{W, "C:\\Data", "C:\\Database\\c.txt", false, false},
                      RelationCase{W, "D:\\", "d:\\x\\y", false, true},
                      RelationCase{W, "D:\\", "C:\\x", false, false},
                      RelationCase{W, "C:\\Data\\Photos", "C:\\Data", false, false},
                      // Full case folding: "ß" and "SS" are one name.
                      RelationCase{W, "C:\\Straße", "c:\\STRASSE\\f", false, true},
                      RelationCase{W, "\\\\srv\\share", "\\\\SRV\\Share\\x", false, true},
                      RelationCase{W, "\\\\srv\\share", "\\\\srv\\other\\x", false, false},
                      // ".." is not resolved by equality.
                      RelationCase{W, "C:\\a\\..\\b", "C:\\b", false, false},
                      RelationCase{P, "/home/a", "/home/a/", true, true},
                      RelationCase{P, "/home/a", "/home/A/x", false, false},
                      RelationCase{P, "/", "/etc", false, true},
                      RelationCase{P, "/home/ab", "/home/a", false, false}));

TEST(PathDepth, CountsTheRootAsOneComponent) {
    EXPECT_EQ(depth("C:\\Data\\Photos", W), 3);
    EXPECT_EQ(depth("C:/Data/Photos/", W), 3);
    EXPECT_EQ(depth("C:\\", W), 1);
    EXPECT_EQ(depth("\\\\srv\\share\\a", W), 2);
    EXPECT_EQ(depth("Data\\Photos", W), 2);
    EXPECT_EQ(depth("/home/a", P), 3);
    EXPECT_EQ(depth("/", P), 1);
}

TEST(PathLastSegment, IsEmptyForARoot) {
    EXPECT_EQ(last_segment("C:\\Data\\Photos\\", W), "Photos");
    EXPECT_EQ(last_segment("C:/Data", W), "Data");
    EXPECT_EQ(last_segment("C:\\", W), "");
    EXPECT_EQ(last_segment("\\\\srv\\share", W), "");
    EXPECT_EQ(last_segment("/home/a/", P), "a");
    EXPECT_EQ(last_segment("/", P), "");
    EXPECT_EQ(last_segment("a\\b", P), "a\\b");
}

TEST(PathSegments, AreThoseBelowTheRoot) {
    using List = std::vector<std::string>;
    EXPECT_EQ(segments("C:/Data//Photos/./", W), (List{"Data", "Photos"}));
    EXPECT_EQ(segments("\\\\srv\\share\\a\\..\\b", W), (List{"a", "..", "b"}));
    EXPECT_EQ(segments("C:\\", W), List{});
    EXPECT_EQ(segments("/home/a\\b", P), (List{"home", "a\\b"}));
    EXPECT_EQ(segments("/", P), List{});
}

TEST(DrivePathSegments, SplitAtEitherSlashAndSkipEmptyPieces) {
    using List = std::vector<std::string_view>;
    EXPECT_EQ(drive_path_segments("/Backup\\ Photos //2024/"),
              (List{"Backup", " Photos ", "2024"}));
    EXPECT_EQ(drive_path_segments("Fotos"), List{"Fotos"});
    EXPECT_EQ(drive_path_segments("/\\/"), List{});
    EXPECT_EQ(drive_path_segments(""), List{});
}

}  // namespace
}  // namespace corvane::paths
