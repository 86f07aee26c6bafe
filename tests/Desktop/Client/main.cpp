#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv)
{
    // The web view's engine shares its GL contexts; set before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
