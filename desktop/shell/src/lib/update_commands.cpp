#include "lib/commands.h"
#include "lib/updater.h"

#include <map>
#include <memory>
#include <mutex>

namespace brelvo::shell {
namespace {

// Offers of earlier checks, by the handle the page holds.
struct Offers {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::map<std::uint64_t, UpdateOffer> by_rid;
  std::mutex installing;  // one install at a time: they share the staging folder
};

}  // namespace

void register_updater_commands(CommandDispatcher& commands, UpdaterConfig config) {
  auto shared_config = std::make_shared<const UpdaterConfig>(std::move(config));
  auto offers = std::make_shared<Offers>();
  commands.add("plugin:updater|check", CommandMode::async, [shared_config, offers](const json&, const CommandContext&) {
    try {
      auto offer = check_for_update(*shared_config);
      if (!offer) return CommandOutcome::success(nullptr);
      std::lock_guard lock(offers->mutex);
      const std::uint64_t rid = offers->next++;
      json answer = {{"rid", rid},
                     {"version", offer->version},
                     {"currentVersion", offer->current_version},
                     {"body", offer->notes},
                     {"date", offer->date}};
      offers->by_rid[rid] = std::move(*offer);
      return CommandOutcome::success(std::move(answer));
    } catch (const UpdateError& e) {
      return CommandOutcome::failure(e.what());
    }
  });
  const std::string install = "plugin:updater|download_and_install";
  commands.add(install, CommandMode::async,
               [shared_config, offers, install](const json& args, const CommandContext& context) {
                 auto id_argument = [&args](const char* key) {
                   return args.contains(key) && args.at(key).is_number_integer() && args.at(key).get<long long>() >= 0;
                 };
                 if (!id_argument("rid"))
                   throw ArgumentError("command " + install + ": argument `rid` must be an update handle");
                 if (!id_argument("onEvent"))
                   throw ArgumentError("command " + install + ": argument `onEvent` must be a channel id");
                 UpdateOffer offer;
                 {
                   std::lock_guard lock(offers->mutex);
                   auto found = offers->by_rid.find(args.at("rid").get<std::uint64_t>());
                   if (found == offers->by_rid.end()) return CommandOutcome::failure("no such update; check again");
                   offer = found->second;
                 }
                 std::shared_ptr<Channel> channel;
                 if (context.channels)
                   channel = std::make_shared<Channel>(*context.channels, args.at("onEvent").get<std::uint64_t>());
                 auto send = [channel](json message) {
                   if (channel) channel->send(message);
                 };
                 UpdateEvents events;
                 events.started = [&send](std::optional<std::uint64_t> length) {
                   send({{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
                 };
                 events.progress = [&send](std::uint64_t chunk) {
                   send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
                 };
                 events.finished = [&send] { send({{"event", "Finished"}}); };
                 try {
                   std::unique_lock one(offers->installing, std::try_to_lock);
                   if (!one.owns_lock()) return CommandOutcome::failure("an update is already being installed");
                   download_and_install(*shared_config, offer, events);
                 } catch (const UpdateError& e) {
                   return CommandOutcome::failure(e.what());
                 }
                 return CommandOutcome::success(nullptr);
               });
}

}  // namespace brelvo::shell
