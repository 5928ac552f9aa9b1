target_link_libraries(outbox_bench PRIVATE mirvak_store)
target_link_libraries(bridge_bench PRIVATE mirvak_shell_gtk PkgConfig::GTK3 PkgConfig::WEBKIT)
target_link_libraries(sync_bench PRIVATE mirvak_store)
