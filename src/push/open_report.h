#pragma once

// Tells the push API that the user opened a push of a campaign: one report
// per click, sent once, its answer not examined.

#include "push/push_state.h"

#include <memory>
#include <string>

namespace tovra::push {

// The body of an open-report thread: posts {"campaign_id": ...} with the
// device header through the shared client. Writes one line when no answer
// comes; any answer counts as done.
void report_push_opened(std::shared_ptr<PushState> state, std::string campaign_id);

} // namespace tovra::push
