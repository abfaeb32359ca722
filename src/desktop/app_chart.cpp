// The one-day price chart: built once in the chart card, fed by download threads through the chart
// queue and drawn by the refresh. Without Qt Charts the card shows a notice instead (app_layout.cpp).
#include "desktop/app.hpp"

#include "common/ignore_failure.hpp"
#include "desktop/theme.hpp"
#include "desktop/widget_style.hpp"

#include <QGraphicsLayout>
#include <QGridLayout>

#include <algorithm>
#include <thread>

#ifdef PELLOMAR_HAVE_QT_CHARTS
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QGraphicsSimpleTextItem>
#include <QLineSeries>
#include <QValueAxis>
#endif

namespace pellomar {

bool qt_charts_built() {
#ifdef PELLOMAR_HAVE_QT_CHARTS
    return true;
#else
    return false;
#endif
}

// Starts the download thread for `symbol`. The thread holds only the queue and the flag, never the window:
// it may outlive it. The item is queued before the flag is cleared, so a refresh that sees the flag clear
// also finds the item.
void App::_fetch_chart(const std::string& symbol, BadRow bad_row) {
    const std::shared_ptr<ChartQueue> queue = _chart_data_q;
    const std::shared_ptr<std::atomic<bool>> fetching = _chart_fetching;
    const std::string base_url = _endpoints.exchange_base_url;
    try {
        std::thread([queue, fetching, base_url, symbol, bad_row] {
            // download_candles turns every failure into an item without data; dropped here is only an
            // item the queue cannot take (out of memory). The flag is cleared in every case.
            ignore_failure([&] { queue->push(download_candles(base_url, symbol, bad_row)); });
            fetching->store(false);
        }).detach();
    } catch (...) {
        // No thread (the system refused one, or memory ran out), no download: the next run may try again.
        fetching->store(false);
    }
}

#ifdef PELLOMAR_HAVE_QT_CHARTS

namespace {

// The chart's natural size is that of a 4.2 x 2.6 inch figure at 100 dots per inch.
class ChartCanvas final : public QChartView {
public:
    ChartCanvas(QChart* chart, QWidget* parent) : QChartView(chart, parent) {}
    QSize sizeHint() const override { return {420, 260}; }
    QSize minimumSizeHint() const override { return {120, 80}; }
};

QColor grid_colour() {
    QColor colour = qcolor(THEME_BORDER);
    colour.setAlphaF(0.6f);
    return colour;
}

// The styling of the axes, applied to every set of axes the chart gets: spines, tick labels and axis
// labels in the muted colour at size 8, grid lines in the border colour.
void style_axis(QAbstractAxis* axis, bool grid) {
    axis->setLinePen(QPen(qcolor(THEME_BORDER)));
    axis->setLabelsBrush(QBrush(qcolor(THEME_MUTED)));
    QFont font = axis->labelsFont();
    font.setPointSize(8);
    axis->setLabelsFont(font);
    axis->setTitleBrush(QBrush(qcolor(THEME_MUTED)));
    // No axis has a title; an empty one would still take room.
    axis->setTitleVisible(false);
    axis->setGridLinePen(QPen(grid_colour()));
    axis->setGridLineVisible(grid);
    axis->setMinorGridLineVisible(false);
}

void set_grid(QChart* chart, bool on) {
    for (QAbstractAxis* axis : chart->axes())
        axis->setGridLineVisible(on);
}

// Range of the data with a 5 % margin on each side (a flat line gets a small band of its own).
std::pair<double, double> padded_range(double low, double high) {
    double margin = (high - low) * 0.05;
    if (margin <= 0.0) margin = std::max(std::abs(low) * 0.05, 1.0);
    return {low - margin, high + margin};
}

} // namespace

void App::_build_chart() {
    _chart_fig = new QChart;
    _chart_fig->setBackgroundBrush(QBrush(qcolor(THEME_CARD_2)));
    _chart_fig->setBackgroundRoundness(0);
    _chart_fig->setMargins(QMargins(2, 2, 2, 2));
    _chart_fig->layout()->setContentsMargins(0, 0, 0, 0);
    _chart_fig->setTitleFont(qfont(FONT_SMALL_B));
    _chart_fig->legend()->hide();
    _chart_fig->setPlotAreaBackgroundBrush(QBrush(qcolor(THEME_CARD_2)));
    _chart_fig->setPlotAreaBackgroundPen(QPen(qcolor(THEME_BORDER)));
    _chart_fig->setPlotAreaBackgroundVisible(true);
    _chart_fig->setTitleBrush(QBrush(qcolor(THEME_TEXT)));

    // One line and one set of axes for the whole run: clearing empties them. Taking axes out of a chart
    // and adding new ones leaves the old labels on screen in this Qt Charts.
    _chart_line = new QLineSeries;
    _chart_fig->addSeries(_chart_line);
    _chart_line_pen = _chart_line->pen();
    _chart_x_time = new QDateTimeAxis;
    _chart_x_time->setFormat(QStringLiteral("HH:mm"));
    _chart_x_time->setTickCount(5);
    style_axis(_chart_x_time, true);
    _chart_fig->addAxis(_chart_x_time, Qt::AlignBottom);
    _chart_line->attachAxis(_chart_x_time);
    _chart_x_unit = new QValueAxis;
    _chart_x_unit->setTickCount(6);
    style_axis(_chart_x_unit, true);
    _chart_fig->addAxis(_chart_x_unit, Qt::AlignBottom);
    _chart_y = new QValueAxis;
    _chart_y->setTickCount(3);
    style_axis(_chart_y, true);
    _chart_fig->addAxis(_chart_y, Qt::AlignLeft);
    _chart_line->attachAxis(_chart_y);

    _chart_no_data = new QGraphicsSimpleTextItem(QStringLiteral("NO DATA"), _chart_fig);
    _chart_no_data->setBrush(QBrush(qcolor(THEME_MUTED)));
    _chart_no_data->setZValue(10);
    connect(_chart_fig, &QChart::plotAreaChanged, this, [this](const QRectF& area) {
        const QRectF text = _chart_no_data->boundingRect();
        _chart_no_data->setPos(area.center() - QPointF(text.width() / 2.0, text.height() / 2.0));
    });
    _chart_clear();
    _chart_fig->setTitle(QString());
    set_grid(_chart_fig, true);

    auto* canvas = new ChartCanvas(_chart_fig, card_chart);
    _chart_canvas = canvas;
    canvas->setRenderHint(QPainter::Antialiasing);
    canvas->setFrameShape(QFrame::NoFrame);
    canvas->setBackgroundBrush(QBrush(qcolor(THEME_CARD_2)));
    canvas->setObjectName(QStringLiteral("chart_canvas"));
    ui::set_surface(canvas, THEME_CARD_2);
    ui::set_look(canvas, "bare", QStringLiteral("true"));
    static_cast<QGridLayout*>(card_chart->layout())->addLayout(ui::padded(canvas, ui::Pad{10, 0, 10, 10}), 1, 0);
}

// Back to an empty plot: no line, the unit range on both axes, no grid, no notice.
void App::_chart_clear() {
    _chart_line->clear();
    _chart_line->setPen(_chart_line_pen);
    _chart_no_data->hide();
    _chart_x_time->hide();
    _chart_x_unit->setRange(0.0, 1.0);
    _chart_x_unit->setLabelFormat(QStringLiteral("%.1f"));
    _chart_x_unit->show();
    _chart_y->setRange(0.0, 1.0);
    _chart_y->setLabelFormat(QStringLiteral("%.1f"));
    set_grid(_chart_fig, false);
}

void App::_draw_chart(const ChartItem& item, bool first_refresh) {
    _chart_clear();
    const std::vector<long long>& xs = *item.xs;
    const std::vector<double>& ys = *item.ys;
    const std::size_t count = std::min(xs.size(), ys.size());
    QList<QPointF> points;
    points.reserve(static_cast<qsizetype>(count));
    for (std::size_t i = 0; i < count; ++i)
        points.append(QPointF(static_cast<double>(xs[i]), ys[i]));
    _chart_line->replace(points);
    if (first_refresh) {
        QPen pen(qcolor(THEME_ACCENT));
        pen.setWidthF(1.2);
        _chart_line->setPen(pen);
    }

    // Open times are shown in the machine's time zone; a day of candles needs only the time of day.
    const auto end = xs.begin() + static_cast<std::ptrdiff_t>(count);
    const auto [x_low, x_high] = std::minmax_element(xs.begin(), end);
    const qint64 last = *x_high > *x_low ? *x_high : *x_low + 60'000;
    _chart_x_unit->hide();
    _chart_x_time->setRange(QDateTime::fromMSecsSinceEpoch(*x_low), QDateTime::fromMSecsSinceEpoch(last));
    _chart_x_time->show();
    const auto [y_low, y_high] = std::minmax_element(ys.begin(), ys.begin() + static_cast<std::ptrdiff_t>(count));
    const auto [low, high] = padded_range(*y_low, *y_high);
    _chart_y->setLabelFormat(QString());
    _chart_y->setRange(low, high);

    _chart_fig->setTitle(QString::fromStdString(item.symbol));
    if (first_refresh) _chart_fig->setTitleBrush(QBrush(qcolor(THEME_TEXT)));
    set_grid(_chart_fig, true);
    _chart_canvas->viewport()->update();
}

void App::_draw_no_data(const std::string& title) {
    _chart_clear();
    _chart_fig->setPlotAreaBackgroundBrush(QBrush(qcolor(THEME_CARD_2)));
    _chart_fig->setTitle(QString::fromStdString(title));
    _chart_fig->setTitleBrush(QBrush(qcolor(THEME_TEXT)));
    const QRectF area = _chart_fig->plotArea();
    const QRectF text = _chart_no_data->boundingRect();
    _chart_no_data->setPos(area.center() - QPointF(text.width() / 2.0, text.height() / 2.0));
    _chart_no_data->show();
    set_grid(_chart_fig, false);
    _chart_canvas->viewport()->update();
}

#else

void App::_build_chart() {}
void App::_chart_clear() {}
void App::_draw_chart(const ChartItem&, bool) {}
void App::_draw_no_data(const std::string&) {}

#endif

} // namespace pellomar
