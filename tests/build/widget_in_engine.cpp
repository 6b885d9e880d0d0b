// Not built: the build/layers check reads it as an engine source and must refuse
// exactly the three widget includes.
#include <QString>
#include <QWidget>
  #  include <QtWidgets/QLabel>
#include "platform/Settings.h"
#include "ui/Theme.h"
