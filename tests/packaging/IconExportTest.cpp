// The icon files that the package installs: the PNGs carry the artwork pixel for pixel, and the
// SVG draws the same picture.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "res/UpgradeRes.h"
#include "tests/app/ChildProcess.h"

#ifdef QINTARA_HAVE_QTSVG
#include <QSvgRenderer>
#endif

namespace {

namespace fs = std::filesystem;

class IconExportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qintara-icons-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    int Export(const std::vector<std::string>& arguments) {
        app_test::ChildProcess tool(QINTARA_ICONEXPORT_EXE, arguments);
        EXPECT_TRUE(tool.Started());
        const int status = tool.Wait(std::chrono::seconds(120));
        error_ = tool.Err();
        return status;
    }

    fs::path dir_;
    std::string error_;
};

// The largest difference of the four premultiplied channels: where a pixel is nearly transparent,
// its colour hardly shows, and so hardly counts.
int Difference(QRgb a, QRgb b) {
    const QRgb pa = qPremultiply(a), pb = qPremultiply(b);
    return std::max({std::abs(qRed(pa) - qRed(pb)), std::abs(qGreen(pa) - qGreen(pb)),
                     std::abs(qBlue(pa) - qBlue(pb)), std::abs(qAlpha(pa) - qAlpha(pb))});
}

TEST_F(IconExportTest, PngsCarryTheArtworkExactly) {
    ASSERT_EQ(Export({dir_.string(), "16", "32", "48", "256"}), 0) << error_;
    for (int size : {16, 32, 48, 256}) {
        SCOPED_TRACE(size);
        const fs::path file = dir_ / (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                              "qintara-upgrade.png";
        QImage image;
        ASSERT_TRUE(image.load(QString::fromStdString(file.string()), "PNG"));
        ASSERT_EQ(image.width(), size);
        ASSERT_EQ(image.height(), size);
        image = image.convertToFormat(QImage::Format_ARGB32);
        const std::vector<std::uint32_t> art = DrawUpgradeIcon(size, 32);
        int mismatches = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                mismatches += image.pixel(x, y) != art[static_cast<std::size_t>(y) * size + x];
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
    EXPECT_TRUE(fs::is_regular_file(dir_ / "scalable" / "apps" / "qintara-upgrade.svg"));
}

// A failed write must fail the build, not leave it without an icon.
TEST_F(IconExportTest, FailsWhenItCannotWrite) {
    const fs::path blocker = dir_ / "a-file";
    std::ofstream(blocker) << "not a folder";
    EXPECT_NE(Export({blocker.string(), "16"}), 0);
    EXPECT_NE(error_.find("could not write"), std::string::npos) << error_;
}

#ifdef QINTARA_HAVE_QTSVG
TEST_F(IconExportTest, SvgDrawsTheSamePicture) {
    const QByteArray svg = QByteArray::fromStdString(UpgradeIconSvg());
    QSvgRenderer renderer(svg);
    ASSERT_TRUE(renderer.isValid());
    // At the largest size, where the smoothing of edges matters least.
    const int size = 256;
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
    }
    const std::vector<std::uint32_t> art = DrawUpgradeIcon(size, 32);
    auto at = [&](int x, int y) { return art[static_cast<std::size_t>(y) * size + x]; };
    // Edges are smoothed differently (the artwork samples 4 x 4 points a pixel), so only the
    // pixels away from every edge of the artwork are compared, and those closely: a shape out of
    // place or a wrong colour shows there.
    int compared = 0, differing = 0;
    for (int y = 1; y + 1 < size; ++y) {
        for (int x = 1; x + 1 < size; ++x) {
            bool flat = true;
            for (int dy = -1; dy <= 1 && flat; ++dy) {
                for (int dx = -1; dx <= 1 && flat; ++dx) {
                    flat = Difference(at(x + dx, y + dy), at(x, y)) <= 4;
                }
            }
            if (flat) {
                ++compared;
                differing += Difference(image.pixel(x, y), at(x, y)) > 6;
            }
        }
    }
    EXPECT_GT(compared, size * size / 2);
    EXPECT_EQ(differing, 0);
}
#endif

}  // namespace
