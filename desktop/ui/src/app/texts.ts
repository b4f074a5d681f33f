// The frame's texts (sidebar, help), in Russian; each feature keeps its own in its texts.ts.
export const texts = {
  loading: 'Загрузка…',
  beta: 'Бета',
  navOverview: 'Обзор',
  navContext: 'Контекст',
  navTools: 'Инструменты',
  navMore: 'Дополнительно',
  myDevices: 'Мои устройства',
  thisDevice: 'Это устройство',
  daemonOn: 'Kest на связи',
  daemonOff: 'Kest не запущен',
  daemonHung: 'Служба не отвечает',
  daemonAsking: 'Проверяем службу…',
  account: 'Аккаунт',
  help: 'Помощь',
  theme: 'Тема',
  settings: 'Настройки',
  gotIt: 'Понятно',
  // What the help dialog says of each screen.
  helpLines: [
    'Обзор и Контекст — ваша память: факты, которые помощники берут из Kest. Их можно править и удалять.',
    'Инструменты — источники контекста и ИИ-помощники, подключённые к памяти.',
    'VS Code — чаты Claude Code по проектам; они синхронизируются между вашими компьютерами сами, кнопка «Синхронизировать» запускает это сразу.',
    'Устройства — ваши компьютеры. «Добавить устройство» даёт код: введите его на новом компьютере на экране входа.',
  ],
};
