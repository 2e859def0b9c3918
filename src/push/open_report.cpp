#include "push/open_report.h"

#include "common/log.h"
#include "push/registration.h"

#include <nlohmann/json.hpp>

namespace tovra::push {

namespace {

// Written from its declared field list: the one member "campaign_id".
std::string push_opened_body(const std::string& campaign_id) {
    nlohmann::ordered_json body;
    body["campaign_id"] = campaign_id;
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

void report_push_opened(std::shared_ptr<PushState> state, std::string campaign_id) {
    RequestDraft draft;
    draft.request.method = "POST";
    draft.request.url = push_api_url(*state, OPENED_PATH);
    draft = add_device_header(std::move(draft), state->device_token);
    draft.request.headers.push_back({"Content-Type", "application/json"});
    draft.request.body = push_opened_body(campaign_id);
    // No retry and no queue: a lost report stays lost.
    if (auto status = send_draft(state->client, draft); !status)
        report("could not report a push open", status.error().message);
}

} // namespace tovra::push
