#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The tests of one folder of tests/Desktop (--zv_tests_in=FOLDER): the Qt
// tests of all folders are one program, and each folder's run in a process
// of its own, as when each folder was a program. Only the tests whose file
// lies in that folder itself, not in a folder below it.
bool selectFolder(const char* folder)
{
    const std::string want = std::string("/tests/Desktop/") + folder + "/";
    std::string filter;
    const testing::UnitTest& all = *testing::UnitTest::GetInstance();
    for (int i = 0; i < all.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *all.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo& test = *suite.GetTestInfo(j);
            const std::string file = test.file() ? test.file() : "";
            const size_t at = file.rfind(want);
            if (at == std::string::npos || file.find('/', at + want.size()) != std::string::npos)
                continue;
            filter += (filter.empty() ? "" : ":") + std::string(suite.name()) + "." + test.name();
        }
    }
    if (filter.empty()) {
        std::fprintf(stderr, "no tests in tests/Desktop/%s\n", folder);
        return false;
    }
    GTEST_FLAG_SET(filter, filter);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // The web view's engine shares its GL contexts; set before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    static const char option[] = "--zv_tests_in=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], option, sizeof option - 1) != 0)
            continue;
        if (GTEST_FLAG_GET(filter) != "*") {
            std::fprintf(stderr, "%s and --gtest_filter do not go together\n", option);
            return 2;
        }
        if (!selectFolder(argv[i] + sizeof option - 1))
            return 2;
    }
    return RUN_ALL_TESTS();
}
