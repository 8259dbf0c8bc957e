#pragma once

#include <vector>

#include "platform/widgetkit/Widget.hpp"
#include "widgets/BatteryWidget.hpp"
#include "widgets/NetworkWidget.hpp"
#include "widgets/SystemOverviewWidget.hpp"

namespace tessary::widgets {

/// The widgets the extension offers, in order: system overview, battery, network.
class TessaryWidgetBundle final : public widgetkit::WidgetBundle {
public:
    std::vector<const widgetkit::Widget*> widgets() const override {
        return {&overview_, &battery_, &network_};
    }

private:
    SystemOverviewWidget overview_;
    BatteryWidget battery_;
    NetworkWidget network_;
};

}  // namespace tessary::widgets
