# The mail screens: the rules behind them (quoting, the attachment budget,
# time labels, the HTML view's navigation policy and style, sender avatars).
velmira_module(mail_screen_rules
  SOURCES
    models/mail_compose_rules.h models/mail_compose_rules.cpp
    models/mail_view_rules.h models/mail_view_rules.cpp
    models/mail_sender_avatar.h models/mail_sender_avatar.cpp
  LIBS Qt6::Core Qt6::Gui velmira_mail_models velmira_config)

velmira_test(tst_mail_screen_rules SOURCES tests/tst_mail_screen_rules.cpp LIBS velmira_mail_screen_rules)
