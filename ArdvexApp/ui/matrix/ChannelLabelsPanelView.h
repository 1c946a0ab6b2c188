#pragma once

#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QRectF>
#include <QString>
#include <QWidget>

class QPainter;

namespace ardvex::ui {

class ConnectionCellTextFieldContainer;

// The list beside the crosspoint matrix: one row per channel with its
// number, a level meter and an editable local name. Rows line up with the
// matrix (same row height, header height and vertical offset); the panel
// never scrolls itself but reports the offset it wants, and the page sends
// it back in the next Config. One painted widget whose only children are
// the name fields, made for the rows in view plus two rows each side and
// reused as they scroll. A Config that changes only levels repaints the
// changed meter cells and touches no field. GUI thread only.
class ChannelLabelsPanelView : public QWidget {
 public:
  enum class Kind { receive, transmit };

  struct Config {
    std::optional<QString> scopeID;  // a change ends any edit
    Kind kind = Kind::receive;
    std::vector<int> channels;             // one row each, top to bottom
    std::map<int, QString> labels;         // the names the fields show
    std::map<int, QString> advertisedLabels;  // watched for changes only
    std::map<int, float> levels;           // linear, 1.0 = full scale
    double rowHeight = 24;
    double headerHeight = 28;
    double verticalOffset = 0;
    std::optional<int> hoveredRow;  // the matrix row under the pointer
    bool isLive = false;            // false: every meter shows an empty track
    int availableRowCount = INT_MAX;  // channels above it: no meter, no field
    bool isLocked = false;

    std::function<void()> onClearMatrixHover = [] {};
    std::function<void(int, const QString&)> onLabelChange = [](int, const QString&) {};
    std::function<void(double)> onVerticalOffsetChange = [](double) {};

    // Data fields only, geometry within 0.25 px; callbacks not compared.
    friend bool operator==(const Config& a, const Config& b);
  };

  static constexpr double kNumberColumnWidth = 40;
  static constexpr double kMeterColumnRight = 132;
  static constexpr double kNameFieldX = 136;
  static constexpr double kLabelInsetX = 4;

  explicit ChannelLabelsPanelView(QWidget* parent = nullptr);
  ~ChannelLabelsPanelView() override;

  void setConfig(Config config);
  const Config& config() const { return config_; }

  // The name field of a channel, when one exists now.
  ConnectionCellTextFieldContainer* fieldForChannel(int channel) const;
  std::vector<int> fieldChannels() const;
  std::optional<int> localHoveredRow() const { return localHoveredRow_; }
  std::optional<int> focusedChannel() const { return focusedChannel_; }
  // The channel under a y in widget coordinates; none over the header,
  // past the last row, or when the geometry is unusable.
  std::optional<int> channelAt(double y) const;
  // The channels that get a name field: the available rows in view plus
  // two rows each side, in row order.
  std::vector<int> visibleEditableChannels() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void configDidSet(const Config& previous);
  // Makes fields for the rows in view (and a margin), drops the others and
  // places them; `reconfigure` sets up again the fields that stay (labels,
  // availability or connection changed), else only new fields are.
  void rebuildFields(bool reconfigure);
  // Moves what is painted by the change of offset since `previous`;
  // false when that cannot be done and the view must be painted anew.
  bool scrollRows(const Config& previous);
  void configureField(ConnectionCellTextFieldContainer& field, int channel);
  void positionFields();
  bool hasUsableGeometry() const;
  // Paints what lies in `dirty`, one rectangle of a paint's region.
  void paintPart(QPainter& painter, const QRectF& dirty);
  QRectF rowRect(size_t index) const;
  void redrawChangedMeters(const std::map<int, float>& before, const std::map<int, float>& after);
  void updateHover(QPointF point);
  void setLocalHoveredRow(std::optional<int> channel);
  void setFocusedChannel(std::optional<int> channel);
  void fieldActivated(int channel);
  void stepSelection(int channel, int delta);

  Config config_;
  std::map<int, ConnectionCellTextFieldContainer*> fieldsByChannel_;
  std::optional<int> localHoveredRow_;
  std::optional<int> focusedChannel_;
  // A field the arrows stepped to while its row was out of view: it takes
  // the focus once the page's new offset shows it.
  std::optional<int> pendingFocusChannel_;
};

// The tooltip at an x of the panel (the y does not matter, so the header
// gives the same texts); a name field's own tooltip wins over it.
QString channelLabelsPanelToolTip(ChannelLabelsPanelView::Kind kind, double x);

// A level meter's bars for a linear level, as x ranges in the row: the
// track (52...120), green up to -6 dB (90 % of the track), amber from
// there to the level, and the clip mark at 0.995 and above. A bar that is
// not drawn has zero width.
struct LevelMeterBars {
  QRectF track;
  QRectF green;
  QRectF amber;
  QRectF clip;
};
LevelMeterBars levelMeterBars(float level, const QRectF& row);


}  // namespace ardvex::ui
