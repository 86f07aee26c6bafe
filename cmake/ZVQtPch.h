// The Qt headers most of the desktop client's Qt units parse: compiled once
// per tree when ZV_PCH is on, for the Qt backends and the programs and tests
// over them. Only Qt's own headers belong here, so that a missing include of
// the client's own headers still fails.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
