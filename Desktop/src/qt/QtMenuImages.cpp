/*
 * Paints the application's small images with QPainter instead of reading them from files.
 * QtMenuImages::image matches the name and passes the size, step or colour to one of the drawing
 * helpers, which paints on a fresh transparent canvas and returns it. The helpers keep no state
 * and nothing is cached here, so two calls with the same name draw the image twice. An unknown
 * name gives a null QImage, which callers must test for.
 */
#include "QtMenuImages.h"

#include <QPainter>
#include <QPainterPath>

namespace ui {

namespace {

const QColor kMenuImagesBlue(30, 110, 200);

QImage menuImagesCanvas(int size)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // A QImage made from a size and format has undefined pixels, so without this fill the area
    // around the drawing would show whatever was in memory.
    img.fill(Qt::transparent);
    return img;
}

// The product's mark: a rounded square with a "Z", in colour or grey.
QImage menuImagesMark(int size, const QColor& colour)
{
    QImage img = menuImagesCanvas(size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(1, 1, size - 2, size - 2), size / 5.0, size / 5.0);
    QPen pen(Qt::white, size / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The letter keeps a margin of 28% on each side: at size 64 the margin is 17.92 and the
    // strokes run between 17.92 and 46.08.
    const double m = size * 0.28;
    QPainterPath z;
    z.moveTo(m, m);
    z.lineTo(size - m, m);
    z.lineTo(m, size - m);
    z.lineTo(size - m, size - m);
    p.drawPath(z);
    return img;
}

// The status item: an upward arrow over a tray, the arrow raised by step
// (0 the resting image, 1..4 the frames of sending).
QImage menuImagesStatus(int step)
{
    QImage img = menuImagesCanvas(22);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(step == 0 ? QColor(60, 60, 60) : kMenuImagesBlue, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.drawLine(QPointF(3, 15), QPointF(3, 19));
    p.drawLine(QPointF(3, 19), QPointF(19, 19));
    p.drawLine(QPointF(19, 19), QPointF(19, 15));
    // Step 1 has the same position as the resting image and differs only in colour. Each later
    // step rises 2 pixels, so the tip is at y 9, 7, 5 and 3 for steps 1 to 4. A fifth step would
    // put it at 1, where the 2 pixel pen touches the canvas edge.
    const double lift = step == 0 ? 0 : (step - 1) * 2.0;
    const double tip = 3 + 6 - lift;
    p.drawLine(QPointF(11, tip), QPointF(11, tip + 8));
    p.drawLine(QPointF(7, tip + 4), QPointF(11, tip));
    p.drawLine(QPointF(15, tip + 4), QPointF(11, tip));
    return img;
}

QImage menuImagesDot(const QColor& c)
{
    QImage img = menuImagesCanvas(12);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(c.darker(140), 1));
    p.setBrush(c);
    // With the 1 pixel outline the circle covers 1 to 11 of the 12 pixels, so its smoothed edge is
    // not cut off.
    p.drawEllipse(QRectF(1.5, 1.5, 9, 9));
    return img;
}

QImage menuImagesPane(const std::string& name)
{
    QImage img = menuImagesCanvas(32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(QColor(70, 70, 70), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    if (name == "ToolbarGeneralPrefs") {
        // A switch board: three sliders.
        for (int i = 0; i < 3; ++i) {
            // The sliders stand at x 8, 16 and 24, and their knobs step down from y 9 to 16 to 23.
            const double x = 8 + i * 8;
            p.drawLine(QPointF(x, 5), QPointF(x, 27));
            p.setBrush(kMenuImagesBlue);
            p.drawEllipse(QPointF(x, 9 + i * 7), 3.2, 3.2);
        }
    } else if (name == "ToolbarTransfersPrefs") {
        // Up and down arrows.
        p.drawLine(QPointF(11, 27), QPointF(11, 6));
        p.drawLine(QPointF(5, 12), QPointF(11, 6));
        p.drawLine(QPointF(17, 12), QPointF(11, 6));
        p.setPen(QPen(kMenuImagesBlue, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(21, 5), QPointF(21, 26));
        p.drawLine(QPointF(15, 20), QPointF(21, 26));
        p.drawLine(QPointF(27, 20), QPointF(21, 26));
    } else if (name == "ToolbarStoragePrefs") {
        // A drive.
        p.setBrush(QColor(220, 220, 220));
        p.drawRoundedRect(QRectF(4, 9, 24, 14), 3, 3);
        p.setBrush(kMenuImagesBlue);
        p.drawEllipse(QPointF(23, 16), 1.8, 1.8);
    } else {
        // The channel waves.
        p.setPen(QPen(QColor(240, 140, 20), 3, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(QColor(240, 140, 20));
        p.drawEllipse(QPointF(8, 24), 2.5, 2.5);
        p.setBrush(Qt::NoBrush);
        // drawArc counts in sixteenths of a degree, so 90 * 16 is a quarter circle from the right
        // up to the top. Both rectangles are centred on the dot at (8, 24), with radii 14 and 22;
        // moving the dot means moving both.
        p.drawArc(QRectF(-6, 10, 28, 28), 0, 90 * 16);
        p.drawArc(QRectF(-14, 2, 44, 44), 0, 90 * 16);
    }
    return img;
}

} // namespace

QImage QtMenuImages::image(const std::string& name)
{
    if (name == "menubar_normal")
        return menuImagesStatus(0);
    // The length is tested first, so name[14] exists and a longer name such as menubar_upload10 is
    // refused. menubar_upload3 gives step 3, while the digits 0 and 5 to 9 fall through to the
    // null image.
    if (name.size() == 15 && name.compare(0, 14, "menubar_upload") == 0 && name[14] >= '1' && name[14] <= '4')
        return menuImagesStatus(name[14] - '0');
    if (name == "Zelvo")
        return menuImagesMark(64, kMenuImagesBlue);
    if (name == "ZelvoOff")
        return menuImagesMark(64, QColor(150, 150, 150));
    if (name == "StatusSignIn")
        return menuImagesDot(kMenuImagesBlue);
    if (name == "StatusOffline")
        return menuImagesDot(QColor(200, 60, 50));
    if (name == "StatusAvailable")
        return menuImagesDot(QColor(60, 180, 60));
    // menuImagesPane draws the waves for every name it does not know, so the names have to be
    // filtered here. A new pane image needs both a branch there and an entry in this test.
    if (name == "ToolbarGeneralPrefs" || name == "ToolbarTransfersPrefs" || name == "ToolbarStoragePrefs" ||
        name == "rss")
        return menuImagesPane(name);
    return QImage();
}

} // namespace ui
