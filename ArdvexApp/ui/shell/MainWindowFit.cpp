/*
 * Works out the main window's minimum sizes and its frame from plain rectangles, without touching
 * a window or a screen. fit() is where the pieces meet: contentSizeFor() picks a content size
 * under a cap, framed() adds the decoration margins, and clampedFrame() moves the result inside
 * the visible area. The screen helpers reduce a list of visible areas to one size or one index. No
 * state is kept between calls, so their order does not matter.
 */
#include "ArdvexApp/ui/shell/MainWindowFit.h"

#include <algorithm>
#include <cmath>

namespace ardvex::ui::MainWindowFit {
namespace {

QSizeF framed(QSizeF content, const QMarginsF& margins) {
  return {content.width() + margins.left() + margins.right(), content.height() + margins.top() + margins.bottom()};
}

double atLeastOne(double value) { return std::max(value, kSmallestDimension); }

// One axis of the clamp: back from the far edge first, then from the near.
double clampAxis(double origin, double length, double visibleMin, double visibleMax) {
  if (origin + length > visibleMax) origin = visibleMax - length;
  // Runs second so that the near edge wins if the length exceeds the range: 1200 long at 0 in a
  // range of 0 to 1000 first goes to -200, then back to 0.
  if (origin < visibleMin) origin = visibleMin;
  return origin;
}

}  // namespace

QSizeF contentSizeFor(const QRectF& visible, const QMarginsF& margins, QSizeF cap) {
  double width = atLeastOne(std::min(visible.width(), cap.width()));
  double height = atLeastOne(std::min(visible.height(), cap.height()));
  const QSizeF frame = framed({width, height}, margins);
  // The overshoot comes off the content, not the margins: 1000 visible, a cap of 1420 and margins
  // of 5 + 5 give a frame of 1010, so 1000 - 1010 + 1000 = 990.
  if (visible.width() < frame.width()) width = atLeastOne(visible.width() - frame.width() + width);
  if (visible.height() < frame.height()) height = atLeastOne(visible.height() - frame.height() + height);
  return {width, height};
}

QRectF clampedFrame(const QRectF& frame, const QRectF& visible) {
  const double width = std::min(visible.width(), frame.width());
  const double height = std::min(visible.height(), frame.height());
  const double x = clampAxis(frame.x(), width, visible.left(), visible.left() + visible.width());
  const double y = clampAxis(frame.y(), height, visible.top(), visible.top() + visible.height());
  // Rounding outward never cuts the frame: x 10.5 and width 100.2 become 10 and 101. With integral
  // visible edges the result still lies inside them.
  const double left = std::floor(x);
  const double top = std::floor(y);
  return {left, top, std::ceil(x + width) - left, std::ceil(y + height) - top};
}

std::optional<QSizeF> smallestVisibleScreenSize(const std::vector<QRectF>& visibleFrames,
                                                const std::optional<QRectF>& primary) {
  if (visibleFrames.empty()) {
    if (!primary) return std::nullopt;
    return primary->size();
  }
  // The result need not be the size of a real screen: 1920x1080 beside 1080x1920 gives 1080x1080,
  // which fits on both.
  QSizeF smallest = visibleFrames.front().size();
  for (const auto& visible : visibleFrames) {
    smallest.setWidth(std::min(smallest.width(), visible.width()));
    smallest.setHeight(std::min(smallest.height(), visible.height()));
  }
  return smallest;
}

std::optional<size_t> screenIndexFor(const QRectF& frame, const std::vector<QRectF>& visibleFrames) {
  if (visibleFrames.empty()) return std::nullopt;
  size_t best = 0;
  // Below zero, so that the first screen is taken even when its overlap is 0.
  double bestArea = -1;
  for (size_t i = 0; i < visibleFrames.size(); ++i) {
    const QRectF overlap = frame.intersected(visibleFrames[i]);
    const double area = overlap.isValid() ? overlap.width() * overlap.height() : 0.0;
    if (area > bestArea) {
      best = i;
      bestArea = area;
    }
  }
  return best;
}

QSizeF minimumViewSize(const std::optional<QSizeF>& smallestScreen) {
  if (!smallestScreen) return kMinimumContentCap;
  return {atLeastOne(std::min(smallestScreen->width(), kMinimumContentCap.width())),
          atLeastOne(std::min(smallestScreen->height(), kMinimumContentCap.height()))};
}

QSizeF initialContentSize(const std::optional<QSizeF>& primaryVisible, const std::optional<QSizeF>& smallestScreen) {
  const QSizeF size = primaryVisible ? *primaryVisible : smallestScreen ? *smallestScreen : kPreferredContentCap;
  return {std::clamp(size.width(), kSmallestDimension, kPreferredContentCap.width()),
          std::clamp(size.height(), kSmallestDimension, kPreferredContentCap.height())};
}

Fit fit(const QRectF& frame, const QRectF& visible, const QMarginsF& margins, bool firstLayout) {
  Fit result;
  result.minimumContentSize = contentSizeFor(visible, margins, kMinimumContentCap);
  const QSizeF minimumFrame = framed(result.minimumContentSize, margins);
  // The cap matters when the margins leave no room: content stops shrinking at 1, so the framed
  // minimum could otherwise exceed the visible area.
  result.minimumFrameSize = {std::min(visible.width(), minimumFrame.width()),
                             std::min(visible.height(), minimumFrame.height())};
  if (!firstLayout) {
    result.frame = clampedFrame(frame, visible);
    return result;
  }
  // With 1920x1040 visible at the origin and a top margin of 30 only, the frame is 1420x790 and
  // lands at (250, 125). The `frame` argument is not read on this path.
  const QSizeF preferred = framed(contentSizeFor(visible, margins, kPreferredContentCap), margins);
  const QRectF centred(visible.center().x() - preferred.width() * 0.5, visible.center().y() - preferred.height() * 0.5,
                       preferred.width(), preferred.height());
  result.frame = clampedFrame(centred, visible);
  return result;
}

}  // namespace ardvex::ui::MainWindowFit
