#pragma once
// Interim: a blocking transfer with a multi handle of its own, for the updater until it runs on
// the shared loop.

#include <memory>
#include <stop_token>

#include "http.hpp"

namespace vantrel::http {

class Transfer {
public:
    static std::expected<Transfer, Error> start(const ClientSettings& settings, const Request& request,
                                                std::stop_token stop);

    Transfer(Transfer&&) noexcept;
    Transfer& operator=(Transfer&&) noexcept;
    ~Transfer();

    std::uint16_t status() const;
    const std::vector<Header>& headers() const;
    std::optional<std::string_view> header(std::string_view name) const;
    std::expected<std::optional<std::string>, Error> next_chunk(std::stop_token stop);
    std::expected<std::string, Error> read_all(std::stop_token stop);

private:
    struct State;
    explicit Transfer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vantrel::http
