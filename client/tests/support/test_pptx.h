#pragma once

#include <QByteArray>
#include <QStringList>

namespace velmira::test {

// A real PPTX package with one slide per text: a title box, the text, and on
// the first slide a picture.
QByteArray makeTestPptx(const QStringList &slides);

} // namespace velmira::test
