#pragma once

#include <QObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>


namespace velmira {

// Width classes pages branch on; compared by order, compact smallest.
enum class ZuviWindowClass { compact, medium, expanded };

// Compact up to 699, medium up to 1099, expanded above; a width that is not a
// number counts as expanded.
ZuviWindowClass zuviWindowClassFromWidth(double width);

// For QML: ZuviAdaptive.windowClass(width) compared with ZuviAdaptive.Compact,
// .Medium and .Expanded. Give it the window's logical content width (or the
// width offered to the layout), never the monitor's.
class ZuviAdaptive : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The room a scrolling page leaves after its last row, so that row can
    // scroll clear of the floating assistant button resting in the bottom
    // corner (10 from the edge, 56 high) with a gap above it.
    Q_PROPERTY(double floatingButtonRoom READ floatingButtonRoom CONSTANT)

public:
    enum WindowClass {
        Compact = static_cast<int>(ZuviWindowClass::compact),
        Medium = static_cast<int>(ZuviWindowClass::medium),
        Expanded = static_cast<int>(ZuviWindowClass::expanded),
    };
    Q_ENUM(WindowClass)

    explicit ZuviAdaptive(QObject *parent = nullptr) : QObject(parent) {}

    Q_INVOKABLE velmira::ZuviAdaptive::WindowClass windowClass(double width) const
    {
        return static_cast<WindowClass>(zuviWindowClassFromWidth(width));
    }
    // The class of the window `item` is shown in (expanded when it is in none).
    Q_INVOKABLE velmira::ZuviAdaptive::WindowClass windowClassOf(QQuickItem *item) const;

    static constexpr double kFloatingButtonRoom = 10 + 56 + 12;
    // In a compact window (up to 699 wide) the button rests this much higher,
    // above the shell's bottom bar, on every page.
    static constexpr double kCompactBottomReserve = 76;
    double floatingButtonRoom() const { return kFloatingButtonRoom; }
    // The room for a page that reaches down to the bottom of a window of
    // that width.
    Q_INVOKABLE double floatingButtonRoomFor(double windowWidth) const
    {
        return kFloatingButtonRoom + (windowWidth <= 699 ? kCompactBottomReserve : 0);
    }
};

} // namespace velmira
