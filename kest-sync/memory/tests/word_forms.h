// Word forms every fact store must match alike: a fact is found by other forms of its words
// (Russian cases and numbers, English plurals and verb forms, both languages in one fact), and
// words that only look alike are not merged. Run by the SQLite store's tests and by PostgreSQL's.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/memory.h"

namespace kest::memory::wordforms {

struct Row {
  const char* fact;
  const char* query;
  bool found;
};

inline const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // Russian: case, number, adjective endings, ё written as е.
      {"Пользователь предпочитает тёмную тему", "тёмная тема", true},
      {"Пользователь предпочитает тёмную тему", "темные темы", true},
      {"Пользователь предпочитает тёмную тему", "предпочитал", true},
      {"Встречи с бухгалтером по пятницам", "встреча бухгалтера пятница", true},
      {"Купить новые книги для сына", "книга сыну", true},
      {"Сестра переехала в Казань", "сестры казани", true},
      {"Хочет кататься на горных лыжах", "горные лыжи", true},
      // English: plurals and verb forms.
      {"The user prefers dark mode", "preferring dark modes", true},
      {"Fix the commit hook", "commits hooks", true},
      {"Visited three cities in Italy", "visits city", true},
      {"Failing builds block the release", "fails build", true},
      // Both languages in one fact.
      {"Деплой сервиса billing согласуют с командой SRE", "сервисов billing команды", true},
      {"Meetings with the Berlin team по вторникам", "meeting teams вторник", true},
      // Words that only look alike stay apart.
      {"Темп работы высокий", "тема", false},
      {"Темп работы высокий", "темы", false},
      {"Новая тема доклада", "темпы", false},
      {"The committee meets monthly", "commits", false},
      {"The committee meets monthly", "commit", true},  // a prefix of the word, as before
      {"Commit the changes", "committees", false},
      {"Commit the changes", "committee", false},
  };
  return rows;
}

// Stores each row's fact under a subject of its own in tenant and asks the row's query.
inline void CheckRows(FactStore& store, const std::string& tenant) {
  int n = 0;
  for (const auto& row : Rows()) {
    std::string subject = "row" + std::to_string(n++);
    NewFact f;
    f.subject_id = subject;
    f.type = "knowledge";
    f.content = row.fact;
    auto stored = store.Remember(tenant, f);
    ASSERT_TRUE(stored.ok()) << stored.message();
    auto r = store.Resolve(tenant, ResolveQuery{subject, row.query, "", 5});
    ASSERT_TRUE(r.ok()) << row.query << ": " << r.message();
    EXPECT_EQ(r->size(), row.found ? 1u : 0u)
        << "\"" << row.query << "\" in \"" << row.fact << "\"";
  }
}

// Facts holding the words themselves (or their prefixes) rank above facts holding them only in
// another form, though those are newer.
inline void CheckExactFirst(FactStore& store, const std::string& tenant) {
  struct Case {
    std::vector<const char*> facts;  // oldest first; the first holds the query's words
    const char* query;
  };
  const std::vector<Case> cases = {
      {{"Тёмная тема оформления", "Включил тёмную тему", "Темные темы сайтов"}, "тёмная тема"},
      {{"Prefers green tea", "Preferred tea yesterday", "Preferring tea at night"}, "prefers tea"},
      {{"Commits are squashed", "commit message style", "A commit hook"}, "commits"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string subject = "rank" + std::to_string(n++);
    for (const char* text : c.facts) {
      NewFact f;
      f.subject_id = subject;
      f.type = "knowledge";
      f.content = text;
      ASSERT_TRUE(store.Remember(tenant, f).ok());
    }
    auto r = store.Resolve(tenant, ResolveQuery{subject, c.query, "", 10});
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->size(), c.facts.size()) << c.query;
    EXPECT_EQ((*r)[0].content, c.facts[0]) << c.query;
  }
}

}  // namespace kest::memory::wordforms
