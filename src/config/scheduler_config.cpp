/*
 * Constructs the scheduler's option map, either registered with a parent or, when copied, standing
 * alone.
 */
#include "config/scheduler_config.h"

namespace ruvo::compile {

SchedulerConfig::SchedulerConfig(ConfigMap* parent) : ConfigMap("scheduler_config", parent) {}

SchedulerConfig::SchedulerConfig(const SchedulerConfig& other) : SchedulerConfig(nullptr) { *this = other; }

}  // namespace ruvo::compile
