// The window toolkit: application, windows, controls, menus and the road of
// a message from the window procedure to a bound member.
#pragma once

#include "gui/widgets/application.h"
#include "gui/widgets/aspects.h"
#include "gui/widgets/clipboard.h"
#include "gui/widgets/controls.h"
#include "gui/widgets/creation_params.h"
#include "gui/widgets/events.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/font.h"
#include "gui/widgets/geometry.h"
#include "gui/widgets/message_map.h"
#include "gui/widgets/message_map_t.h"
#include "gui/widgets/print_canvas.h"
#include "gui/widgets/widget.h"
#include "gui/widgets/widget_menu.h"
#include "gui/widgets/widget_window.h"
#include "gui/widgets/xception.h"
