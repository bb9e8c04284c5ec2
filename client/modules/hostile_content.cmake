# Outside content in the shapes senders and pages use against its readers:
# mails read from Dovecot, and the benchmark of parse time and peak memory.
velmira_benchmark(bench_hostile_content SOURCES tests/bench_hostile_content.cpp
  LIBS velmira_mail_engine velmira_mail_screen_rules velmira_timetable velmira_test_support)

velmira_test(tst_mail_hostile_bodies SOURCES tests/tst_mail_hostile_bodies.cpp
  LIBS velmira_mail_engine velmira_mail_peers velmira_test_support TIMEOUT 300)
