#pragma once

#include <algorithm>
#include <cstdlib>

#include <QEventLoop>
#include <QImage>
#include <QTimer>

namespace zvtest {

// Runs Qt's event loop until done() holds; false when it does not within
// timeoutMs (a verdict then comes from the condition, not the time).
template <class Pred>
bool spinUntil(Pred done, int timeoutMs = 10000)
{
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(timeoutMs);
    // The loop sleeps until an event comes; the tick is one every 20 ms, for
    // a condition no event of this thread tells of (another thread's or
    // another process's). processEvents with a time limit ignores
    // WaitForMoreEvents and returns at once when nothing is pending, which
    // turned every wait into a spin of a whole processor.
    QTimer tick;
    tick.start(20);
    // The answer is the look that ended the wait: asked once more, a
    // condition of another process's windows could already read otherwise
    // (an alert seen shown, then re-laid out for a moment), and the wait
    // would fail at once on what it had seen come true.
    bool seen = false;
    while (!(seen = done()) && guard.isActive())
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    return seen;
}

// The share of pixels of two images of one size whose colour differs
// clearly (1 when the sizes differ): screenshots are compared with it
// under a tolerance.
inline double differingShare(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return 1.0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    long long differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int d = std::max({std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                                    std::abs(qBlue(p[col]) - qBlue(q[col]))});
            if (d > 64)
                ++differing;
        }
    }
    return double(differing) / (double(x.width()) * x.height());
}

} // namespace zvtest
