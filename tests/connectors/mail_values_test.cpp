// The value rules that the mail and calendar executors share.
#include "connectors/mail_values.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

TEST(MailValues, AddressLists) {
  const std::vector<std::pair<json, std::vector<std::string>>> cases = {
      {nullptr, {}},
      {"a@example.com", {"a@example.com"}},
      // One text is one recipient, commas or not.
      {"a@example.com, b@example.com", {"a@example.com, b@example.com"}},
      {"   ", {}},
      {"", {}},
      {json::array({"a@example.com", "", " ", nullptr, "b@example.com"}), {"a@example.com", "b@example.com"}},
      {json::array({42, "c@example.com"}), {"42", "c@example.com"}},
      {json::array(), {}},
      {7, {}},
      {json{{"to", "a@example.com"}}, {}},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(address_list(value), expected) << dumps_compact(value);
}

TEST(MailValues, Numbers) {
  const std::vector<std::pair<json, std::optional<double>>> cases = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {1700000000, 1700000000.0},
      {1700000000.25, 1700000000.25},
      {"1700000000", 1700000000.0},
      {" 1700000000.5 ", 1700000000.5},
      {"+12", 12.0},
      {"-3e2", -300.0},
      {"next Tuesday 3pm", std::nullopt},
      {"2024-05-01T10:00:00Z", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {true, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(number_value(value), expected) << dumps_compact(value);
}

TEST(MailValues, MessageIdFromLink) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"message://%3Cabc%40example.com%3E", "abc@example.com"},
      {"message://<abc@example.com>", "abc@example.com"},
      {"message://abc%2Fdef@example.com", "abc/def@example.com"},
      {"message://%3C%3Cnested%3E%3E", "nested"},
      {"message://%3C%3E", std::nullopt},
      {"message://", std::nullopt},
      {"message://%zz@x", "%zz@x"},
      {"https://mail.example.com/m/1", std::nullopt},
      {"MESSAGE://%3Cabc%3E", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(message_id_from_link(link), expected) << link;
}

}  // namespace
}  // namespace brelvo
