#!/usr/bin/env python3
"""Writes the search fixture: facts.jsonl (about 2,000 facts, Russian and English) and
queries.tsv (a query and the key of the fact that should rank first).

Deterministic: the same script always writes the same files. Run from this folder:
    python3 make_fixture.py
"""
import json
import random

rng = random.Random(20261216)

TYPES = ["profile", "rules", "state", "knowledge", "tasks", "events", "intentions", "relations",
         "threads"]

# Facts the queries are about. Each has a key the queries name.
ANCHORS = [
    ("a01", "profile", "Пользователь родился в Ёкатеринбурге и вырос на Урале."),
    ("a02", "rules", "Never deploy the billing service on Fridays after 3 pm."),
    ("a03", "knowledge", "Пароль от домашнего Wi-Fi хранится в менеджере паролей, запись «Роутер Кинетик»."),
    ("a04", "tasks", "Renew the passport before the trip to Lisbon in March."),
    ("a05", "events", "Свадьба сестры Алёны состоится 14 июня в Казани."),
    ("a06", "profile", "Allergic to penicillin; carries an EpiPen when hiking."),
    ("a07", "state", "Ремонт на кухне закончен, осталось повесить шкафчики."),
    ("a08", "knowledge", "The staging database runs PostgreSQL 16 on host db-stage-2."),
    ("a09", "relations", "Дмитрий Орлов — научный руководитель, общаемся по четвергам."),
    ("a10", "intentions", "Wants to learn to sail a catamaran next summer."),
    ("a11", "rules", "В рабочих письмах всегда обращаться на «вы», без смайликов."),
    ("a12", "tasks", "Оплатить счёт за электричество до двадцатого числа."),
    ("a13", "knowledge", "Kubernetes cluster autoscaler is capped at 40 nodes in eu-west."),
    ("a14", "profile", "Предпочитает зелёный чай улун, кофе после обеда не пьёт."),
    ("a15", "events", "Conference talk about vector search accepted for the Berlin meetup."),
    ("a16", "threads", "Переписка с бухгалтером о налоговом вычете за лечение зубов."),
    ("a17", "state", "The laptop battery swells; replacement ordered from the service centre."),
    ("a18", "relations", "Maria Lopez is the design lead on the mobile onboarding project."),
    ("a19", "intentions", "Хочет пробежать полумарафон в Сочи осенью."),
    ("a20", "knowledge", "Резервные копии фотографий лежат на NAS в папке Архив/Семья."),
    ("a21", "rules", "Code review needs two approvals for anything touching payments."),
    ("a22", "profile", "Говорит по-английски, по-испански и немного по-японски."),
    ("a23", "tasks", "Book a vet appointment for the cat Барсик, vaccination is due."),
    ("a24", "events", "Переезд в новый офис на Лесной улице запланирован на сентябрь."),
    ("a25", "knowledge", "The API rate limit for partners is 600 requests per minute."),
    ("a26", "state", "Ипотека одобрена, ставка 7,4 % на двадцать лет."),
    ("a27", "threads", "Thread with the landlord about the broken water heater."),
    ("a28", "intentions", "Собирается сменить тариф мобильной связи на безлимитный."),
    ("a29", "relations", "Бабушка живёт в Твери, звонить ей по воскресеньям."),
    ("a30", "knowledge", "Grafana dashboards for latency live in the folder SRE/Checkout."),
    # Facts found by other forms of their words: Russian cases and numbers, English plurals and
    # verb forms, facts in both languages.
    ("a31", "profile", "Пользователь предпочитает тёмную тему в редакторе."),
    ("a32", "tasks", "Купить новые книги для сына к школе."),
    ("a33", "relations", "Встречи с бухгалтером проходят по пятницам."),
    ("a34", "rules", "The user prefers short answers without emojis."),
    ("a35", "knowledge", "Failing commits block the release pipeline."),
    ("a36", "events", "Visited three cities in Italy last spring."),
    ("a37", "state", "Сестра переехала в Казань вместе с мужем."),
    ("a38", "rules", "Деплой сервиса billing согласуют с командой SRE."),
    ("a39", "events", "Meetings with the Berlin team happen по вторникам."),
    ("a40", "intentions", "Хочет научиться кататься на горных лыжах."),
    ("a41", "knowledge", "Backups of the photos are stored on two external drives."),
    ("a42", "tasks", "Записать кота к ветеринару на прививку."),
]

# Queries: words as a person types them: other case, "е" for "ё", a word's stem, a mix of words
# from the fact, text with characters that mean something to a search engine, and other forms of
# the fact's words (case, number, tense).
QUERIES = [
    ("екатеринбург урал", "a01"),
    ("deploy billing friday", "a02"),
    ("пароль wi-fi роутер", "a03"),
    ("PASSPORT Lisbon", "a04"),
    ("свадьба алены", "a05"),
    ("penicillin allergy", "a06"),
    ("кухня ремонт шкафчики", "a07"),
    ("staging database host", "a08"),
    ("научный руководитель Орлов", "a09"),
    ("learn sail catamaran", "a10"),
    ("рабочие письма на «вы»", "a11"),
    ("счет за электричество", "a12"),
    ("autoscaler nodes", "a13"),
    ("зеленый чай", "a14"),
    ("vector search talk Berlin", "a15"),
    ("налоговый вычет бухгалтер", "a16"),
    ("laptop battery", "a17"),
    ("design lead onboarding", "a18"),
    ("полумарафон Сочи", "a19"),
    ("резервные копии фотографий NAS", "a20"),
    ("code review approvals payments", "a21"),
    ("по-японски", "a22"),
    ("vet appointment барсик", "a23"),
    ("переезд офис Лесной", "a24"),
    ("API rate limit partners", "a25"),
    ("ипотека ставка", "a26"),
    ("landlord water heater", "a27"),
    ("тариф мобильной связи", "a28"),
    ("бабушка Тверь", "a29"),
    ("grafana latency (SRE/Checkout)", "a30"),
    # Other forms of the words.
    ("тёмная тема", "a31"),
    ("книга сыну", "a32"),
    ("встреча бухгалтера пятница", "a33"),
    ("preferring short answer", "a34"),
    ("commit fails pipelines", "a35"),
    ("visit city Italy", "a36"),
    ("сестры Казани", "a37"),
    ("сервисов billing команды", "a38"),
    ("meeting Berlin teams вторник", "a39"),
    ("горные лыжи", "a40"),
    ("backup photo drive", "a41"),
    ("кот ветеринар прививки", "a42"),
    ("темную тему", "a31"),
    ("новая книга", "a32"),
    ("committed pipeline", "a35"),
    ("visiting cities", "a36"),
    ("photos backups", "a41"),
]

# Filler: facts that share words with the anchors so ranking has something to do.
RU_PEOPLE = ["Иван", "Ольга", "Сергей", "Наталья", "Алексей", "Елена", "Пётр", "Анна", "Михаил",
             "Татьяна", "Алёна", "Дмитрий"]
EN_PEOPLE = ["John", "Emma", "Oliver", "Sophia", "Liam", "Ava", "Noah", "Mia", "Lucas", "Maria"]
RU_THINGS = ["проект", "отчёт", "договор", "счёт", "ремонт", "отпуск", "встреча", "презентация",
             "бюджет", "офис", "машина", "квартира", "дача", "врач", "спортзал", "курс"]
EN_THINGS = ["project", "report", "contract", "invoice", "database", "cluster", "release", "trip",
             "meeting", "budget", "dashboard", "service", "laptop", "review", "deadline", "design"]
RU_DAYS = ["в понедельник", "во вторник", "в среду", "в четверг", "в пятницу", "в субботу",
           "в воскресенье", "на следующей неделе", "в конце месяца"]
EN_DAYS = ["on Monday", "on Tuesday", "on Wednesday", "on Thursday", "on Friday", "next week",
           "at the end of the month", "in March", "in September"]
RU_TEMPLATES = [
    "{p} обсуждал {t} {d}.",
    "Напомнить {p} про {t} {d}.",
    "{t} отложен, {p} ждёт ответа {d}.",
    "С {p} договорились закрыть {t} {d}.",
    "{p} прислал(а) черновик: {t}, обсудить {d}.",
    "Заметка: {t} — важно, спросить {p} {d}.",
]
EN_TEMPLATES = [
    "{p} reviewed the {t} {d}.",
    "Remind {p} about the {t} {d}.",
    "The {t} slipped; {p} waits for an answer {d}.",
    "Agreed with {p} to close the {t} {d}.",
    "{p} sent a draft of the {t}, discuss it {d}.",
    "Note: the {t} matters, ask {p} {d}.",
]


def filler(n):
    out = []
    for i in range(n):
        if rng.random() < 0.5:
            text = rng.choice(RU_TEMPLATES).format(p=rng.choice(RU_PEOPLE), t=rng.choice(RU_THINGS),
                                                   d=rng.choice(RU_DAYS))
        else:
            text = rng.choice(EN_TEMPLATES).format(p=rng.choice(EN_PEOPLE), t=rng.choice(EN_THINGS),
                                                   d=rng.choice(EN_DAYS))
        out.append(("f%04d" % i, rng.choice(TYPES), text))
    return out


def main():
    facts = filler(1970) + ANCHORS
    rng.shuffle(facts)
    with open("facts.jsonl", "w", encoding="utf-8") as f:
        for key, typ, content in facts:
            f.write(json.dumps({"key": key, "type": typ, "content": content}, ensure_ascii=False,
                               sort_keys=True) + "\n")
    with open("queries.tsv", "w", encoding="utf-8") as f:
        for q, key in QUERIES:
            f.write(q + "\t" + key + "\n")


if __name__ == "__main__":
    main()
