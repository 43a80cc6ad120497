// Draws Morvane's artwork: assets/logo.png (256 x 256) and assets/icon.ico
// (16 to 256 px), a red key cap with an "M" on the header's dark surface;
// and the tick of the window's check boxes (src/ui/window/images/check*.png).
//
//   cmake --build <build dir> --target make_assets
//   QT_QPA_PLATFORM=offscreen <build dir>/src/make_assets <repo root>

#include <QByteArray>
#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

const QColor kSurface("#141416");
const QColor kEdge("#2a2b31");
const QColor kAccent("#d51920");
const QColor kAccentDark("#8f1116");
const QColor kAccentLight("#e8464c");

// The letter M as a filled outline in a unit box, so it looks the same
// whatever fonts the machine has.
QPainterPath letter_m(const QRectF& box) {
    const double w = box.width(), h = box.height();
    const double s = w * 0.24;  // stroke width
    auto pt = [&](double x, double y) { return QPointF(box.left() + x * w, box.top() + y * h); };
    QPainterPath p;
    p.moveTo(pt(0, 1));
    p.lineTo(pt(0, 0));
    p.lineTo(QPointF(box.left() + s, box.top()));
    p.lineTo(pt(0.5, 0.52));
    p.lineTo(QPointF(box.right() - s, box.top()));
    p.lineTo(pt(1, 0));
    p.lineTo(pt(1, 1));
    p.lineTo(QPointF(box.right() - s, box.bottom()));
    p.lineTo(QPointF(box.right() - s, box.top() + h * 0.42));
    p.lineTo(pt(0.5, 0.90));
    p.lineTo(QPointF(box.left() + s, box.top() + h * 0.42));
    p.lineTo(QPointF(box.left() + s, box.bottom()));
    p.closeSubpath();
    return p;
}

QImage draw(int size) {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const double n = size;

    // Dark tile with a thin edge (kept off at the smallest sizes, where it
    // would only blur the cap).
    const QRectF tile(0, 0, n, n);
    const double r = n * 0.20;
    p.setPen(Qt::NoPen);
    p.setBrush(kSurface);
    p.drawRoundedRect(tile, r, r);
    if (size >= 32) {
        p.setPen(QPen(kEdge, n / 64.0));
        p.setBrush(Qt::NoBrush);
        const double e = n / 128.0;
        p.drawRoundedRect(tile.adjusted(e, e, -e, -e), r, r);
    }

    // Key cap: the darker skirt, then the face a little above it.
    const QRectF skirt(n * 0.14, n * 0.16, n * 0.72, n * 0.72);
    const QRectF face(n * 0.20, n * 0.19, n * 0.60, n * 0.56);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccentDark);
    p.drawRoundedRect(skirt, n * 0.12, n * 0.12);
    QLinearGradient g(face.topLeft(), face.bottomLeft());
    g.setColorAt(0, kAccentLight);
    g.setColorAt(0.35, kAccent);
    g.setColorAt(1, kAccent);
    p.setBrush(g);
    p.drawRoundedRect(face, n * 0.09, n * 0.09);

    // The M on the face.
    const QRectF mbox(face.left() + face.width() * 0.22, face.top() + face.height() * 0.24,
                      face.width() * 0.56, face.height() * 0.52);
    p.setBrush(QColor("#fbeaea"));
    p.drawPath(letter_m(mbox));
    p.end();
    return img;
}

void put16(QByteArray& b, std::uint16_t v) {
    b.append(char(v & 0xff));
    b.append(char(v >> 8));
}
void put32(QByteArray& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff));
}

// One icon image as a 32-bit DIB with its AND mask, the form every reader
// of .ico files understands.
QByteArray dib(const QImage& src) {
    const QImage img = src.convertToFormat(QImage::Format_ARGB32);
    const int w = img.width(), h = img.height();
    const int mask_stride = ((w + 31) / 32) * 4;
    QByteArray b;
    put32(b, 40);
    put32(b, std::uint32_t(w));
    put32(b, std::uint32_t(h * 2));
    put16(b, 1);
    put16(b, 32);
    put32(b, 0);
    put32(b, std::uint32_t(w * h * 4 + mask_stride * h));
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    for (int y = h - 1; y >= 0; --y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            b.append(char(qBlue(line[x])));
            b.append(char(qGreen(line[x])));
            b.append(char(qRed(line[x])));
            b.append(char(qAlpha(line[x])));
        }
    }
    for (int y = h - 1; y >= 0; --y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        QByteArray row(mask_stride, '\0');
        for (int x = 0; x < w; ++x)
            if (qAlpha(line[x]) == 0) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        b.append(row);
    }
    return b;
}

QByteArray png(const QImage& img) {
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return out;
}

QByteArray ico(const std::vector<int>& sizes) {
    std::vector<QByteArray> images;
    for (int s : sizes) images.push_back(s >= 256 ? png(draw(s)) : dib(draw(s)));
    QByteArray b;
    put16(b, 0);
    put16(b, 1);
    put16(b, std::uint16_t(sizes.size()));
    std::uint32_t offset = 6 + 16 * std::uint32_t(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const int s = sizes[i];
        b.append(char(s >= 256 ? 0 : s));
        b.append(char(s >= 256 ? 0 : s));
        b.append('\0');
        b.append('\0');
        put16(b, 1);
        put16(b, 32);
        put32(b, std::uint32_t(images[i].size()));
        put32(b, offset);
        offset += std::uint32_t(images[i].size());
    }
    for (const auto& im : images) b.append(im);
    return b;
}

// A tick in the text colour on a transparent 14 x 14 box (scale 1 or 2).
QImage tick(int scale) {
    QImage img(14 * scale, 14 * scale, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    QPen pen(QColor("#f4f4f5"), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    QPainterPath path;
    path.moveTo(3.0, 7.2);
    path.lineTo(5.8, 10.0);
    path.lineTo(11.0, 4.2);
    p.drawPath(path);
    p.end();
    return img;
}

bool write(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) {
        std::fprintf(stderr, "make_assets: cannot write %s: %s\n", qPrintable(path), qPrintable(f.errorString()));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QDir root(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    if (!root.exists(QStringLiteral("assets")) || !root.exists(QStringLiteral("src/ui"))) {
        std::fprintf(stderr, "make_assets: %s is not the repository root\n", qPrintable(root.path()));
        return 1;
    }
    root.mkpath(QStringLiteral("src/ui/window/images"));
    bool ok = write(root.filePath(QStringLiteral("assets/logo.png")), png(draw(256)));
    ok = write(root.filePath(QStringLiteral("assets/icon.ico")), ico({16, 20, 24, 32, 40, 48, 64, 128, 256})) && ok;
    ok = write(root.filePath(QStringLiteral("src/ui/window/images/check.png")), png(tick(1))) && ok;
    ok = write(root.filePath(QStringLiteral("src/ui/window/images/check@2x.png")), png(tick(2))) && ok;
    return ok ? 0 : 1;
}
