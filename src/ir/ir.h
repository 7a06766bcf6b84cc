#pragma once
// The IR a host builds: value types, operator records, graphs and modules.

#include "ir/graph.h"
#include "ir/operator_union.h"
#include "ir/operators.h"
#include "ir/types.h"
