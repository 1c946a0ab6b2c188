#pragma once

#include <optional>
#include <vector>

#include <QMarginsF>
#include <QRectF>
#include <QSizeF>

namespace ardvex::ui {

// The main window's sizes and placement as pure functions over rectangles in
// logical pixels, so every edge case is a row of a table. A frame is the
// content rectangle grown by the window manager's decoration margins.
namespace MainWindowFit {

inline constexpr QSizeF kMinimumContentCap{900, 600};
inline constexpr QSizeF kPreferredContentCap{1420, 760};
// Any computed content dimension is at least this.
inline constexpr double kSmallestDimension = 1;

// The content size under `cap` that, framed by `margins`, fits `visible`:
// each dimension min(visible, cap) (at least 1), then shrunk by exactly what
// the framed window would overshoot the visible area (again at least 1).
QSizeF contentSizeFor(const QRectF& visible, const QMarginsF& margins, QSizeF cap);

// `frame` kept inside `visible`: its size capped by the visible size, moved
// back from the far edge, then from the near one; made integral (origin
// floored, far edge ceiled).
QRectF clampedFrame(const QRectF& frame, const QRectF& visible);

// The smallest width and, separately, the smallest height over the screens'
// visible areas; `primary` when the list is empty; none without either.
std::optional<QSizeF> smallestVisibleScreenSize(const std::vector<QRectF>& visibleFrames,
                                                const std::optional<QRectF>& primary);

// The index of the screen whose visible area overlaps `frame` most; a later
// screen wins only when strictly larger, so no overlap at all gives the
// first. None for an empty list.
std::optional<size_t> screenIndexFor(const QRectF& frame, const std::vector<QRectF>& visibleFrames);

// The content view's minimum size: the minimum cap within the smallest
// screen, each dimension at least 1.
QSizeF minimumViewSize(const std::optional<QSizeF>& smallestScreen);

// The content size the window is built with: the primary screen's visible
// size (else the smallest screen's, else the preferred cap), clamped to
// 1...the preferred cap.
QSizeF initialContentSize(const std::optional<QSizeF>& primaryVisible, const std::optional<QSizeF>& smallestScreen);

struct Fit {
  QSizeF minimumContentSize;
  QSizeF minimumFrameSize;  // capped by the visible area
  QRectF frame;             // the frame to set
};

// The fit for a window whose frame is `frame` on a screen whose visible area
// is `visible`. A first layout centres the framed preferred size on the
// visible area; a later one keeps the frame and pulls it inside.
Fit fit(const QRectF& frame, const QRectF& visible, const QMarginsF& margins, bool firstLayout);

}  // namespace MainWindowFit
}  // namespace ardvex::ui
