// What the production line says of a run, for its records: the station, the operator, the work
// order and the lot, as the command line gives them. Each is "" when not given; a receipt names
// the host as the station then.
#pragma once

#include <string>

struct ReceiptLabels {
    std::string stationId;
    std::string operatorName;
    std::string workOrder;
    std::string lot;
};
